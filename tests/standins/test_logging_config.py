"""The logging set-up writes to the real standard error, whatever sys.stderr is.

Each case runs in a child process: the set-up is process-wide and captures
the standard error of its own process.
"""

import os
import subprocess
import sys

import pytest

pytestmark = pytest.mark.python_only  # the logging set-up is Python

# sys.stderr is replaced by a hook that records writes and, like the
# kernel's stream hook, logs while handling one: writing a log line into it
# would recurse.
SCRIPT = r"""
import io, logging, sys
from qelvora_master.logging_config import get_logger, setup_logging_subprocess

# A root handler set up by user code sees none of the package's records.
root_saw = io.StringIO()
logging.basicConfig(stream=root_saw, level=logging.DEBUG)

setup_logging_subprocess()
setup_logging_subprocess()
log = get_logger("qelvora_master.python_server.kernel")

class Hook(io.TextIOBase):
    written = []
    def writable(self):
        return True
    def write(self, text):
        Hook.written.append(text)
        log.debug("hook saw %d characters", len(text))
        return len(text)

sys.stderr = Hook()
log.debug("debug line")
log.info("info line")
log.warning("warning line")
sys.stderr = sys.__stderr__
print("hook got:", repr("".join(Hook.written)), "root got:", repr(root_saw.getvalue()))
"""


def run(env_level):
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    env.pop("QELVORA_LOG_LEVEL", None)
    if env_level is not None:
        env["QELVORA_LOG_LEVEL"] = env_level
    done = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True,
                          text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    return done.stdout, done.stderr


@pytest.mark.parametrize("level, shown", [
    (None, ["info", "warning"]),
    ("DEBUG", ["debug", "info", "warning"]),
    ("warning", ["warning"]),
    ("10", ["debug", "info", "warning"]),
    ("LOUD", ["info", "warning"]),
])
def test_lines_reach_real_stderr_at_the_configured_level(level, shown):
    stdout, stderr = run(level)
    assert stdout == "hook got: '' root got: ''\n"
    lines = [line for line in stderr.splitlines() if line.endswith(" line")]
    assert [line.split()[-2] for line in lines] == shown
    # set up twice, but one handler: each record once
    assert len(lines) == len(shown)
    assert all("qelvora_master.python_server.kernel" in line for line in lines)
