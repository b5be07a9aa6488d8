"""The end-to-end run the README offers: router, kernel process, replies."""
import sys


async def test_demo_runs_a_kernel_and_prints_its_replies(kernel_runner):
    child = await kernel_runner.start([sys.executable, "-m", "qelvora_master.business_layer.local_router", "--demo"])
    assert await child.wait(timeout=60) == 0, child.describe()
    out = child.stdout
    assert '<- {"type": "namespace_reset"}' in out
    assert '<- {"type": "error", "message": "Invalid JSON received"}' in out
    assert "kernel process ended with exit code 0" in out
