"""The language services' own process: started with the kernel, answering
its language requests, replaced when it dies, ended with the kernel however
the kernel ends; the readers on both sides of its pipe refuse what they
cannot read and go on."""
import asyncio
import json
import os
import random
import signal
import struct
import subprocess
import sys
import time

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from ..conftest import SANITIZED
from .conftest import end_kernel
from .test_language_requests import child_pids

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="finds the child in /proc")


def running(pid):
    """Whether the process exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


async def ended_within(pid, seconds):
    until = time.monotonic() + seconds
    while running(pid) and time.monotonic() < until:
        await asyncio.sleep(0.05)
    return not running(pid)


async def language_child(kernel):
    """The kernel's language services' process (started with the kernel)."""
    for _ in range(200):
        found = child_pids(kernel.child.pid)
        if found:
            assert len(found) == 1, found
            return found[0]
        await asyncio.sleep(0.05)
    raise AssertionError("no language services' process")


async def completion(kernel, request_id, code, timeout=120.0):
    line = code.count("\n") + 1
    frames = await kernel.request({"type": "completion_request", "request_id": request_id, "code": code,
                                   "line": line, "column": len(code.rsplit("\n", 1)[-1])},
                                  "completion_response", timeout=timeout)
    return frames[-1]


@pytest.mark.asyncio(loop_scope="function")
@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGABRT], ids=["killed", "crashed"])
async def test_a_child_that_dies_mid_request_fails_that_request_once_and_the_next_gets_a_new_one(
        start_workbook_kernel, tmp_path, sig):
    kernel = await start_workbook_kernel(env={"XDG_CACHE_HOME": str(tmp_path / "cache")})  # cold: seconds
    first = await language_child(kernel)
    peer = kernel.peer
    start = len(peer.frames)
    await peer.send({"type": "completion_request", "request_id": "cold", "code": "import numpy as np\nnp.",
                     "line": 2, "column": 3})
    await asyncio.sleep(1.0)  # the request is in the child's hands
    os.kill(first, sig)
    await peer.wait_for(lambda f: f.get("request_id") == "cold", start=start, timeout=60)
    await kernel.still_answers()
    answers = [f for f in peer.frames[start:] if f.get("request_id") == "cold"]
    assert len(answers) == 1 and answers[0]["type"] == "completion_response", answers
    assert answers[0]["completions"] == [] and "ended" in answers[0]["error"], answers[0]
    again = await completion(kernel, "again", "import os\nos.pa")
    assert again["error"] is None and "path" in [c["label"] for c in again["completions"]], again
    second = await language_child(kernel)
    assert second != first and not running(first)


@pytest.mark.asyncio(loop_scope="function")
@pytest.mark.parametrize("ending", ["shutdown", "connection closed", "SIGTERM", "SIGKILL"])
async def test_nothing_of_the_language_services_outlives_the_kernel(start_workbook_kernel, tmp_path, ending):
    """Also while the child works (a cold completion): it notices its pipe
    close, whatever way the kernel ended, and ends; its folder goes with it."""
    kernel = await start_workbook_kernel(env={"XDG_CACHE_HOME": str(tmp_path / "cache"), "TMPDIR": str(tmp_path)})
    child = await language_child(kernel)
    await kernel.load("secret_mod", "TOKEN = 1\n")
    warm = await completion(kernel, "warm", "import secret_mod\nsecret_mod.")
    assert warm["error"] is None
    assert [p for p in tmp_path.iterdir() if p.name != "cache"], "the child's folder is not under TMPDIR"
    await kernel.peer.send({"type": "completion_request", "request_id": "cold", "code": "import numpy as np\nnp.",
                            "line": 2, "column": 3})
    await asyncio.sleep(0.5)
    if ending == "SIGKILL":
        os.kill(kernel.child.pid, signal.SIGKILL)
    else:
        await end_kernel(kernel.peer, kernel.child, ending)
    assert await ended_within(child, 30), f"the language services' process outlived the kernel ({ending})"
    assert [p.name for p in tmp_path.iterdir() if p.name != "cache"] == []


@pytest.mark.asyncio(loop_scope="function")
async def test_diagnostics_resolve_imports_as_the_kernel_does(start_workbook_kernel, tmp_path):
    """Workbook modules (not imported), modules a cell imported, and folders
    a cell put on the import path resolve; a module found nowhere is marked."""
    kernel = await start_workbook_kernel()
    tmp_path = tmp_path / "folder"  # not the kernel's working folder, which is on its path
    tmp_path.mkdir()
    (tmp_path / "on_cell_path_qz.py").write_text("X = 1\n", encoding="utf-8")
    await kernel.load("wb_present_qz", "print('WORKBOOK MODULE RAN')\n")
    made = ("import sys, types\nsys.modules['made_in_cell_qz'] = types.ModuleType('made_in_cell_qz')\n"
            f"sys.path.append({str(tmp_path)!r})")
    await kernel.request({"type": "execution_request", "request_id": "cell", "code": made}, "execution_result")
    code = ("import json\nimport wb_present_qz\nimport made_in_cell_qz\nimport on_cell_path_qz\n"
            "import absent_qz\n")
    frames = await kernel.request({"type": "diagnostic_request", "request_id": "d", "code": code},
                                  "diagnostic_response", timeout=60.0)
    unresolved = [d["message"] for d in frames[-1]["diagnostics"] if "resolved" in d["message"]]
    assert unresolved == ["import 'absent_qz' could not be resolved"], frames[-1]
    # Gone from the kernel: marked again.
    await kernel.request({"type": "execution_request", "request_id": "gone", "code":
                          "del sys.modules['made_in_cell_qz']; sys.path.remove(" + repr(str(tmp_path)) + ")"},
                         "execution_result")
    frames = await kernel.request({"type": "diagnostic_request", "request_id": "d2", "code": code},
                                  "diagnostic_response", timeout=60.0)
    unresolved = [d["message"] for d in frames[-1]["diagnostics"] if "resolved" in d["message"]]
    assert unresolved == [f"import '{n}' could not be resolved" for n in
                          ("made_in_cell_qz", "on_cell_path_qz", "absent_qz")], frames[-1]
    assert not any("WORKBOOK MODULE RAN" in str(f) for f in kernel.peer.frames)
    await kernel.still_answers()


# A child that reads each request and answers it with what the seed picks:
# a good answer, or one of the ways an answer can be bad.
FAKE_CHILD = r"""
import json, os, random, struct, sys
rng = random.Random(int(sys.argv[1]))
inp, out = sys.stdin.buffer, os.fdopen(int(sys.argv[-1]), "wb")  # answers: their own descriptor
def frame(body):
    out.write(struct.pack(">I", len(body)) + body)
    out.flush()
while True:
    head = inp.read(4)
    if len(head) < 4:
        break
    inp.read(struct.unpack(">I", head)[0])
    kind = rng.randrange(9)
    if kind == 0:
        frame(json.dumps({"result": {"contents": "fine", "error": None}}).encode())
    elif kind == 1:
        frame(bytes(rng.randrange(256) for _ in range(rng.randrange(64))))
    elif kind == 2:
        out.write(struct.pack(">I", (256 << 20) + 1 + rng.randrange(1 << 20)))
        out.flush()
    elif kind == 3:
        out.write(struct.pack(">I", 100) + b'{"result"')
        out.flush()
        os._exit(0)
    elif kind == 4:
        frame(json.dumps(rng.choice([[], 5, "x", None, {}, {"error": 5}, {"other": 1}])).encode())
    elif kind == 5:
        frame(b'{"result": "\xff\xfe"}')
    elif kind == 6:
        frame(json.dumps({"error": "refused " + "e" * rng.randrange(100)}).encode())
    elif kind == 7:
        out.write(head[:rng.randrange(4)])
        out.flush()
        os._exit(1)
    else:
        frame(json.dumps({"result": [rng.random() for _ in range(rng.randrange(5))]}).encode())
"""


def test_the_stand_ins_reader_refuses_bad_answers_and_goes_on(kmod):
    """Every call either gives the child's result or raises RuntimeError
    with a text; a child that ended or went out of step is replaced."""
    outcomes = set()
    for seed in range(4):
        services = kmod.LanguageProcess(command=[sys.executable, "-c", FAKE_CHILD, str(seed)])
        try:
            for n in range(50):
                try:
                    result = services.get_hover("x", 1, 0, None, {"m": "y = 1\n"}, None)
                    outcomes.add("result")
                    assert result is not None
                except RuntimeError as e:
                    assert str(e), "a refusal without a text"
                    outcomes.add(str(e).split(":")[0])
        finally:
            services.cleanup()
        assert services._process is None
    assert "result" in outcomes and any(o.startswith("refused") for o in outcomes), outcomes
    assert "The language services' answer could not be read" in outcomes, outcomes
    assert "The language services' process ended during the request" in outcomes, outcomes


@pytest.mark.asyncio(loop_scope="function")
async def test_a_bad_answer_is_answered_in_the_error_shape(kmod, wired_kernel, routing_peer):
    wired_kernel._codesense.cleanup()
    bad = "import os, sys, struct\nsys.stdin.buffer.read(4)\n" \
          "os.write(int(sys.argv[-1]), struct.pack('>I', 3) + b'{[}')\nsys.stdin.buffer.read()\n"
    wired_kernel._codesense = kmod.LanguageProcess(command=[sys.executable, "-c", bad])
    try:
        await wired_kernel.handle_message({"type": "hover_request", "request_id": "h", "code": "x"})
        response = await routing_peer.wait_for_type("hover_response")
    finally:
        wired_kernel._codesense.cleanup()
    assert response["contents"] is None and response["request_id"] == "h"
    assert response["error"].startswith("The language services' answer could not be read: "), response
    await wired_kernel.send_message({"type": "after"})
    await routing_peer.wait_for_type("after")


def request_frame(obj_or_bytes):
    body = obj_or_bytes if isinstance(obj_or_bytes, bytes) else json.dumps(obj_or_bytes).encode()
    return struct.pack(">I", len(body)) + body


def read_answer(stream):
    head = stream.read(4)
    assert len(head) == 4, "the child ended"
    return json.loads(stream.read(struct.unpack(">I", head)[0]))


def bad_request(rng):
    kind = rng.randrange(8)
    if kind == 0:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(80)))
    if kind == 1:
        return rng.choice([[], 5, "x", None, True])
    if kind == 2:
        return {"method": rng.choice(["cleanup", "__init__", "_serve", 5, None, "get_hover "]), "args": []}
    if kind == 3:
        return {"method": "get_hover", "args": rng.choice([5, "x", {}, None]), "kwargs": {}}
    if kind == 4:
        return {"method": "get_hover", "args": [], "kwargs": rng.choice([[], 5, "x"])}
    if kind == 5:
        return {"method": "get_completions", "args": [], "kwargs": {"code": rng.choice([5, None, [1]]),
                                                                      "line": 1, "column": 0}}
    if kind == 6:
        return {"method": "get_diagnostics", "args": ["x"], "kwargs": {},
                rng.choice(["sys_path", "modules", "names", "locations"]): rng.choice([5, "x", [5], {"a": 5}, {"added": 5},
                                                                                 {"a": [5]}, {"a": "x"}])}
    return {"method": "get_hover", "args": ["x", 1, 0, None, None, None, "extra"]}


@pytest.mark.skipif(SANITIZED, reason="the child's warm-up takes minutes there; the plain run has it")
def test_the_childs_reader_answers_every_bad_request_with_an_error_and_goes_on():
    entry = "import os\nfrom qelvora_master.python_server import codesense\ncodesense._serve(os.getppid())\n"
    child = subprocess.Popen([sys.executable, "-c", entry], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        rng = random.Random(64)
        for n in range(150):
            request = bad_request(rng)
            child.stdin.write(request_frame(request))
            child.stdin.flush()
            answer = read_answer(child.stdout)
            assert list(answer) == ["error"] and isinstance(answer["error"], str), (request, answer)
        good = {"method": "get_hover", "args": ["import os\nos.getcwd", 2, 5], "kwargs": {}}
        child.stdin.write(request_frame(good))
        child.stdin.flush()
        answer = read_answer(child.stdout)
        assert answer["result"]["error"] is None and "getcwd" in str(answer["result"]["contents"]), answer
        child.stdin.close()
        assert child.wait(timeout=30) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait(timeout=30)


# A child that answers each request with the bytes whose hex form the
# request's code holds: the answer the test wants read (or, for "size:n", a
# result of n characters).
ECHO_CHILD = r"""
import json, os, struct, sys
inp, out = sys.stdin.buffer, os.fdopen(int(sys.argv[-1]), "wb")  # answers: their own descriptor
while True:
    head = inp.read(4)
    if len(head) < 4:
        break
    request = json.loads(inp.read(struct.unpack(">I", head)[0]))
    code = request["kwargs"]["code"]
    if code.startswith("size:"):  # a result of that many characters
        body = json.dumps({"result": "x" * int(code[5:])}).encode()
    else:
        body = bytes.fromhex(code)
    out.write(struct.pack(">I", len(body)) + body)
    out.flush()
"""


def plain_reading(body):
    """What an answer's bytes mean, in plain Python: the result, or the
    refusal's text (None: unreadable)."""
    try:
        answer = json.loads(body)
    except ValueError:
        return ("refused", None)
    if type(answer) is dict:
        if type(answer.get("error")) is str:
            return ("refused", answer["error"])
        if "result" in answer:
            return ("result", answer["result"])
    return ("refused", None)


json_values = st.recursive(st.none() | st.booleans() | st.integers() | st.text(),
                           lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(), inner, max_size=4),
                           max_leaves=12)
answers = st.one_of(
    st.binary(max_size=64),
    json_values.map(lambda v: json.dumps({"result": v}).encode()),
    st.text().map(lambda t: json.dumps({"error": t}).encode()),
    st.dictionaries(st.sampled_from(["result", "error", "other"]), json_values).map(lambda d: json.dumps(d).encode()),
)


# The first time (no marker yet), a child that has let go of its requests'
# pipe but is still there, as one that is going away is until it is reaped;
# any later one answers as ECHO_CHILD does.
DEAF_FIRST = r"""
import os, sys, time
if not os.path.exists(sys.argv[1]):
    os.close(0)
    open(sys.argv[1], "w").close()
    time.sleep(60)
""" + ECHO_CHILD


def test_a_request_that_could_not_reach_its_child_goes_to_a_new_one(kmod, tmp_path):
    marker = tmp_path / "first"
    services = kmod.LanguageProcess(command=[sys.executable, "-c", DEAF_FIRST, str(marker)])
    try:
        until = time.monotonic() + 30
        while not marker.exists() and time.monotonic() < until:
            time.sleep(0.01)
        assert marker.exists()
        assert services.get_hover(json.dumps({"result": "fine"}).encode().hex(), 1, 0) == "fine"
        assert services.get_hover(json.dumps({"result": "again"}).encode().hex(), 1, 0) == "again"
    finally:
        services.cleanup()


@pytest.fixture(scope="module")
def echoed(kmod):
    services = kmod.LanguageProcess(command=[sys.executable, "-c", ECHO_CHILD])
    yield services
    services.cleanup()


@given(body=answers)
@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
def test_an_answer_is_read_as_its_plain_meaning(echoed, body):
    kind, value = plain_reading(body)
    try:
        got = ("result", echoed.get_hover(body.hex(), 1, 0))
    except RuntimeError as e:
        got = ("refused", str(e))
    if kind == "result":
        assert got == (kind, value)
    elif value is not None:
        assert got == ("refused", value)
    else:
        assert got[0] == "refused" and got[1].startswith("The language services' answer could not be read: ")


@pytest.mark.timed
def test_reading_an_answer_takes_time_linear_in_its_size(echoed):
    def best(n):
        times = []
        for _ in range(5):
            began = time.perf_counter()
            assert len(echoed.get_hover(f"size:{n}", 1, 0)) == n
            times.append(time.perf_counter() - began)
        return min(times)

    n = 32 << 20  # both past the processor's caches
    best(n)  # the pipes and the allocator warmed
    ratio = best(2 * n) / best(n)
    print(f"an answer of 64 MB read in {ratio:.2f} times the time of one of 32 MB, bound 3")
    assert ratio < 3, ratio


async def cell(kernel, request_id, code):
    frames = await kernel.request({"type": "execution_request", "request_id": request_id, "code": code},
                                  "execution_result", timeout=60.0)
    assert frames[-1]["type"] == "execution_result", frames


async def replace_child(kernel):
    """Kills the language services' process between requests; the next
    request starts a new one."""
    child = await language_child(kernel)
    os.kill(child, signal.SIGKILL)
    assert await ended_within(child, 10)
    while True:  # until its other threads have ended too, and the kernel can tell it ended
        try:
            if len(os.listdir(f"/proc/{child}/task")) <= 1:
                break
        except FileNotFoundError:
            break
        await asyncio.sleep(0.05)


@pytest.mark.asyncio(loop_scope="function")
async def test_a_child_that_died_between_requests_is_reaped(start_workbook_kernel):
    kernel = await start_workbook_kernel()
    await completion(kernel, "warm", "import os\nos.pa")
    child = await language_child(kernel)
    os.kill(child, signal.SIGKILL)
    until = time.monotonic() + 30
    while os.path.exists(f"/proc/{child}") and time.monotonic() < until:
        await asyncio.sleep(0.05)
    assert not os.path.exists(f"/proc/{child}"), "the dead child is left a zombie of the kernel"
    await kernel.still_answers()


def long_path(tmp_path):  # a large environment's worth: above the limit of a command line
    return f"sys.path.extend({str(tmp_path / ('d' * 150))!r} + '/%04d' % i for i in range(1000))\n"


def own_stdlib_first(tmp_path):
    folder = tmp_path / "mine"
    folder.mkdir()
    for name in ("json", "tempfile", "ast", "logging", "inspect", "tokenize", "importlib"):
        (folder / f"{name}.py").write_text(f"raise ImportError('the user\\'s own {name}')\n", encoding="utf-8")
    return f"sys.path.insert(0, {str(folder)!r})\n"


def printing_site(tmp_path):
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text("print('hello from site', flush=True)\n", encoding="utf-8")
    return f"os.environ['PYTHONPATH'] = {str(site)!r}\n"


@pytest.mark.asyncio(loop_scope="function")
@pytest.mark.parametrize("change", [
    lambda tmp_path: f"sys.path.append({str(tmp_path / 'customer-token-5f3a9')!r})\n",
    long_path, own_stdlib_first, printing_site,
], ids=["a private path entry", "a long import path", "stdlib names first on the path", "a printing sitecustomize"])
async def test_what_a_cell_did_to_the_kernel_does_not_reach_a_new_child(start_workbook_kernel, tmp_path, change):
    """The child starts from what the kernel started with: nothing a cell
    put on the path or in the environment shows on its command line, keeps
    it from starting, replaces the modules it runs on, or is read as its
    answer; diagnostics still see the kernel's path as it is now."""
    kernel = await start_workbook_kernel()
    assert (await completion(kernel, "warm", "import os\nos.pa"))["error"] is None
    await cell(kernel, "c1", "import os, sys\n" + change(tmp_path))
    for round_ in range(2):  # the child in place, then a new one
        answer = await completion(kernel, f"q{round_}", "import json\njson.du")
        assert answer["error"] is None and "dumps" in [c["label"] for c in answer["completions"]], answer
        frames = await kernel.request({"type": "diagnostic_request", "request_id": f"d{round_}",
                                       "code": "import os\nimport absent_qz\n"}, "diagnostic_response", timeout=60.0)
        assert [d["message"] for d in frames[-1]["diagnostics"] if "resolved" in d["message"]] == [
            "import 'absent_qz' could not be resolved"], frames[-1]
        with open(f"/proc/{await language_child(kernel)}/cmdline", "rb") as f:
            command_line = f.read()
        assert str(tmp_path).encode() not in command_line and len(command_line) < 4096
        if round_ == 0:
            await replace_child(kernel)
    await kernel.still_answers()


@pytest.mark.asyncio(loop_scope="function")
@pytest.mark.parametrize("cell_code, code", [
    ("os.chdir({folder!r})\nsys.path.insert(0, '.')\n", "import here_rel_qz\n"),
    ("os.chdir({folder!r})\nsys.path.insert(0, '')\n", "import here_rel_qz\n"),
    ("sys.path.append({folder!r})\nimport pkg_off_path_qz\nsys.path.remove({folder!r})\n",
     "import pkg_off_path_qz\nimport pkg_off_path_qz.sub\n"),
], ids=["'.' after chdir", "'' after chdir", "a package's folder since off the path"])
async def test_diagnostics_resolve_as_the_kernel_now_would(start_workbook_kernel, tmp_path, cell_code, code):
    kernel = await start_workbook_kernel()
    folder = tmp_path / "elsewhere"
    (folder / "pkg_off_path_qz").mkdir(parents=True)
    (folder / "here_rel_qz.py").write_text("X = 1\n", encoding="utf-8")
    (folder / "pkg_off_path_qz" / "__init__.py").write_text("", encoding="utf-8")
    (folder / "pkg_off_path_qz" / "sub.py").write_text("X = 1\n", encoding="utf-8")
    await completion(kernel, "warm", "import os\nos.pa")
    await cell(kernel, "c1", "import os, sys\n" + cell_code.format(folder=str(folder)))
    frames = await kernel.request({"type": "diagnostic_request", "request_id": "d", "code": code + "import absent_qz\n"},
                                  "diagnostic_response", timeout=60.0)
    assert [d["message"] for d in frames[-1]["diagnostics"] if "resolved" in d["message"]] == [
        "import 'absent_qz' could not be resolved"], frames[-1]
    await kernel.still_answers()


# A child that answers each request as its code says: "hang" (and then
# ignores its pipe's closing), "bad" (an answer out of step), "exit", or a
# good answer.
MOODY_CHILD = r"""
import json, os, struct, sys, time
inp, out = sys.stdin.buffer, os.fdopen(int(sys.argv[-1]), "wb")
while True:
    head = inp.read(4)
    if len(head) < 4:
        break
    code = json.loads(inp.read(struct.unpack(">I", head)[0]))["kwargs"]["code"]
    if code == "hang":
        time.sleep(600)
    if code == "exit":
        os._exit(3)
    body = json.dumps({"result": {"contents": code, "error": None}}).encode()
    out.write(struct.pack(">I", (256 << 20) + 1) if code == "bad" else struct.pack(">I", len(body)) + body)
    out.flush()
"""


@pytest.mark.parametrize("code, refusal", [
    ("hang", "The language services did not answer within 1.0 s"),
    ("bad", "The language services' answer could not be read"),
    ("exit", "The language services' process ended during the request"),
    ("fine", None),
])
@pytest.mark.parametrize("then", ["next request", "cleanup"])
def test_every_ending_of_a_child_removes_its_folder(kmod, code, refusal, then):
    """However the child goes (killed when it does not answer in time, or
    is out of step; ended by itself; ended by the kernel, also when it
    ignores its pipe's closing), its folder of module copies goes with it,
    and the next request is answered by a new child."""
    services = kmod.LanguageProcess(command=[sys.executable, "-c", MOODY_CHILD], answer_within=1.0)
    try:
        first = services._process
        folder = first._folder
        assert os.path.isdir(folder)
        if refusal is None:
            assert services.get_hover(code, 1, 0) == {"contents": code, "error": None}
        else:
            with pytest.raises(RuntimeError) as refused:
                services.get_hover(code, 1, 0)
            assert str(refused.value).startswith(refusal)
            assert not os.path.exists(folder) and services._process is None
        if then == "next request":
            assert services.get_hover("again", 1, 0) == {"contents": "again", "error": None}
            if refusal is not None:
                assert services._process is not first and os.path.isdir(services._process._folder)
            else:
                services._process.send_signal(signal.SIGSTOP)  # ends without ending by itself
    finally:
        last = services._process
        services.cleanup()
    assert last is None or (last.poll() is not None and not os.path.exists(last._folder))
    assert not os.path.exists(folder)


@pytest.mark.asyncio(loop_scope="function")
async def test_no_copy_of_the_workbooks_modules_outlives_a_crashed_child(start_workbook_kernel, tmp_path):
    kernel = await start_workbook_kernel(env={"TMPDIR": str(tmp_path)})
    await kernel.load("secret_model_qz", "RATE = 0.0425\n")
    code = "import secret_model_qz\nsecret_model_qz.RA"
    assert [c["label"] for c in (await completion(kernel, "q0", code))["completions"]] == ["RATE"]
    await replace_child(kernel)
    assert [c["label"] for c in (await completion(kernel, "q1", code))["completions"]] == ["RATE"]
    folders = [p.name for p in tmp_path.iterdir() if p.name.startswith("qelvora-language-")]
    assert len(folders) == 1, f"the crashed child's folder is left: {folders}"
    await kernel.still_answers()
