"""Python classes built from C++, argument checks, texts and logging."""
import importlib
import io
import importlib.abc
import logging
import sys

import pytest

probe = pytest.importorskip("qelvora_pycore_probe")


def test_text_class_on_textiobase_works_as_stdout():
    Sink = probe.make_text_sink()
    sink = Sink()
    assert isinstance(sink, io.TextIOBase)
    assert Sink.__module__ == "qelvora_pycore_probe"
    saved = sys.stdout
    sys.stdout = sink
    try:
        print("hello", 42)
    finally:
        sys.stdout = saved
    assert sink.text == "hello 42\n"
    assert Sink.kind() == "sink"
    sink.extra = "instance dict"  # a real Python instance with its own __dict__
    assert vars(sink)["extra"] == "instance dict"


def test_finder_class_serves_imports_from_a_dict():
    Finder = probe.make_dict_finder()
    finder = Finder({"qelvora_probe_mod": "VALUE = 41 + 1\n"})
    assert isinstance(finder, importlib.abc.MetaPathFinder)
    assert isinstance(finder, importlib.abc.Loader)
    sys.meta_path.insert(0, finder)
    try:
        module = importlib.import_module("qelvora_probe_mod")
        assert module.VALUE == 42
        assert finder.find_spec("not_there", None) is None
    finally:
        sys.meta_path.remove(finder)
        sys.modules.pop("qelvora_probe_mod", None)


def test_per_instance_subclass():
    Sink = probe.make_text_sink()
    Sub = probe.make_subclass(Sink, "SinkForOne")
    one = Sub()
    assert isinstance(one, Sink) and type(one) is not Sink
    assert type(one).__name__ == "SinkForOne"
    one.write("x")
    assert one.text == "x"


@pytest.mark.parametrize(
    "value, expected",
    [(1, 1.0), (2.5, 2.5), (__import__("fractions").Fraction(1, 4), 0.25)],
)
def test_float_parameter_takes_any_real(value, expected):
    assert probe.float_arg(value) == expected


@pytest.mark.parametrize("value", [True, "1.0", None])
def test_float_parameter_refuses_non_reals(value):
    with pytest.raises(TypeError, match="Argument 'value' has incorrect type"):
        probe.float_arg(value)


def test_set_parameter_is_exact():
    assert probe.set_arg({1, 2}) == 2
    with pytest.raises(TypeError, match=r"expected set, got frozenset"):
        probe.set_arg(frozenset())


def test_texts_follow_python_formatting():
    assert probe.format("{} {!r} {:.1f}", 30.0, "a", 2.25) == "30.0 'a' 2.2"


def test_logger_wrapper_logs_finished_texts(caplog):
    with caplog.at_level(logging.INFO, logger="qelvora.probe"):
        probe.log_via("qelvora.probe", "100% done")  # no %-formatting of the text
    assert [r.getMessage() for r in caplog.records] == ["100% done"]


def test_traceback_entry_for_a_step_in_cpp():
    import traceback
    exc = probe.raised_in_cpp("no such thing", 42)
    assert "".join(traceback.format_exception(exc)) == (
        "Traceback (most recent call last):\n"
        '  File "<probe/step.cpp>", line 42, in cpp_step\n'
        "ValueError: no such thing\n")
    assert exc.__context__ is None and exc.__cause__ is None


def test_traceback_entry_goes_in_front_of_an_existing_traceback():
    import traceback

    def inner():
        raise KeyError("k")
    try:
        inner()
    except KeyError as e:
        exc = e
    probe.add_traceback_entry(exc, "outer_step", "<probe/outer.cpp>", 7)
    frames = traceback.extract_tb(exc.__traceback__)
    assert [(f.filename, f.lineno, f.name) for f in frames][0] == ("<probe/outer.cpp>", 7, "outer_step")
    assert [f.name for f in frames][-1] == "inner"
