"""Start-to-ready time of the add-in server launcher against starting the
same ``node server.js`` by hand and polling its port, measured in one run.

Both sides run the bundled development server with the same certificates
and the same arguments, each on a fresh port of 127.0.0.1, and both count
from just before the process is created until a TCP connection to the port
succeeds. The launcher's figure also holds its certificate check, the banner
and the exit-hook registration. Runs alternate between the two sides.

Figures (median and worst of RUNS runs each):

1. the launcher (``AddinProcWarden.start()``) against a hand-written loop
   that probes the port every 0.1 s, the launcher's own interval;
   goal: ratio at or below 1.2;
2. for reference, the same launcher figure against a hand-written loop that
   probes every 10 ms: what the launcher's fixed 0.1 s interval costs.

Usage: python bench/launcher.py [--runs N]
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import socket
import statistics
import subprocess
import tempfile
import time

GOAL = 1.2


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_accepts(port: int) -> bool:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(1.0)
        try:
            s.connect(("localhost", port))
            return True
        except OSError:
            return False


def by_launcher(procwarden) -> float:
    warden = procwarden.AddinProcWarden(port=free_port(), capture_output=True)
    with contextlib.redirect_stdout(io.StringIO()):  # the certificate banner
        began = time.perf_counter()
        warden.start()
        took = time.perf_counter() - began
    process = warden._process
    warden.stop()
    process.stdout.close()
    process.stderr.close()
    return took


def by_hand(command: list[str], cwd, interval: float) -> float:
    port = free_port()
    argv = [*command[:command.index("--port") + 1], str(port), *command[command.index("--port") + 2:]]
    began = time.perf_counter()
    process = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True)
    while not port_accepts(port):
        if process.poll() is not None:
            raise RuntimeError(f"the server exited: {process.stderr.read().decode()}")
        time.sleep(interval)
    took = time.perf_counter() - began
    os.killpg(process.pid, 15)
    process.wait(5)
    process.stdout.close()
    process.stderr.close()
    return took


def line(label: str, samples: list[float]) -> str:
    return f"{label:34s} median {statistics.median(samples) * 1e3:7.1f} ms   worst {max(samples) * 1e3:7.1f} ms"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=20)
    runs = parser.parse_args().runs

    with tempfile.TemporaryDirectory() as config_dir:
        os.environ["QELVORA_CONFIG_DIR"] = config_dir
        from qelvora_master.addin_launcher import procwarden

        setup = procwarden.AddinProcWarden()
        with contextlib.redirect_stdout(io.StringIO()):
            command = setup._build_command()  # also makes the certificates once
        cwd = setup._config.addin_path

        by_hand(command, cwd, 0.1)  # warm the file cache for node
        ours, hand, hand_fast = [], [], []
        for i in range(runs):
            order = [("ours", lambda: ours.append(by_launcher(procwarden))),
                     ("hand", lambda: hand.append(by_hand(command, cwd, 0.1))),
                     ("fast", lambda: hand_fast.append(by_hand(command, cwd, 0.01)))]
            if i % 2:
                order.reverse()
            for _, run in order:
                run()

    ratio = statistics.median(ours) / statistics.median(hand)
    ratio_fast = statistics.median(ours) / statistics.median(hand_fast)
    print(f"add-in server start-to-ready, {runs} runs each")
    print(line("launcher start()", ours))
    print(line("by hand, probe every 0.1 s", hand))
    print(line("by hand, probe every 10 ms", hand_fast))
    print(f"ratio launcher / by hand (0.1 s): {ratio:.2f}   goal <= {GOAL}: "
          f"{'met' if ratio <= GOAL else 'not met'}")
    print(f"ratio launcher / by hand (10 ms): {ratio_fast:.2f}   (reference: cost of the fixed 0.1 s interval)")


if __name__ == "__main__":
    main()
