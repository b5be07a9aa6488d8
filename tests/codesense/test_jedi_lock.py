"""jedi is entered by one thread at a time: the warm-up and queries from
several threads take turns, and a query that arrives during the warm-up
waits for it."""

from __future__ import annotations

import threading
import time


class Tracking:
    """Stands for the module's jedi (real jedi underneath): counts the
    threads inside it at once; the warm-up lingers there."""

    def __init__(self, real):
        self._real = real
        self._guard = threading.Lock()
        self.inside = 0
        self.most = 0
        self.entries: list[str] = []

    def __getattr__(self, name):
        return getattr(self._real, name)

    def _run(self, tag, fn, **kwargs):
        with self._guard:
            self.inside += 1
            self.most = max(self.most, self.inside)
            self.entries.append(tag)
        try:
            if tag == "<warmup>":
                time.sleep(0.3)
            return fn(**kwargs)
        finally:
            with self._guard:
                self.inside -= 1

    def Script(self, **kwargs):
        tag = str(kwargs["path"])
        script = self._run(tag, self._real.Script, **kwargs)
        tracking = self

        class Tracked:
            def __getattr__(self, name):
                method = getattr(script, name)
                return lambda **kw: tracking._run(tag, method, **kw)

        return Tracked()


def test_queries_from_several_threads_while_the_warm_up_runs(cs_module, monkeypatch, join_warmups, workbook):
    join_warmups()
    tracking = Tracking(cs_module.jedi)
    monkeypatch.setattr(cs_module, "jedi", tracking)
    cs = cs_module.CodeSense()
    results = {"completions": [], "signatures": [], "contents": []}
    failures = []

    def work(n):
        try:
            for _ in range(2):
                for key, result in [
                        ("completions", cs.get_completions("import utils\nutils.", 2, 6, f"main{n}", workbook)),
                        ("signatures", cs.get_signature_help("import utils\nutils.add(", 2, 10, f"main{n}", workbook)),
                        ("contents", cs.get_hover("import utils\nutils.add", 2, 7, f"main{n}", workbook))]:
                    assert result["error"] is None, result["error"]
                    results[key].append(result[key])
        except BaseException as e:  # reported below
            failures.append(e)

    try:
        threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert not any(t.is_alive() for t in threads)
        join_warmups()
        assert failures == []
        assert {key: len(found) for key, found in results.items()} == {"completions": 8, "signatures": 8,
                                                                       "contents": 8}
        assert all(all(found) for found in results.values())
        assert tracking.most == 1
        assert tracking.entries[:2] == ["<warmup>", "<warmup>"]  # the script, then its completion
    finally:
        cs.cleanup()
