"""Serializer.to_wire against the rules written out in plain Python, over
generated values (wire_properties.py). Each property runs in a child process
of its own, so that a value that crashes the conversion fails its test and
names the value instead of ending the run."""

from __future__ import annotations

import pytest

from wire_properties import PROPERTIES
from wire_rules import describe, run_child


@pytest.mark.parametrize("name", list(PROPERTIES))
def test_to_wire_gives_what_the_plain_rules_give(name):
    proc = run_child(f"import wire_properties\nwire_properties.main({name!r})\n")
    assert proc.returncode == 0, describe(proc)
