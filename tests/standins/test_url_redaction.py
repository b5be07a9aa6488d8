"""Credentials in URLs are masked in every text that can carry one."""
from __future__ import annotations

import string

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from qelvora_master.business_layer.packages.redaction import redact_urls

pytestmark = pytest.mark.python_only  # the redaction is Python


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("package index answered 503 for http://user:secret@host/simple/pkg/",
         "package index answered 503 for http://user:****@host/simple/pkg/"),
        ("https://token@host:8443/simple", "https://****@host:8443/simple"),
        ("https://u:p@ss@host/x", "https://u:****@host/x"),
        ("'https://u:pw@host'", "'https://u:****@host'"),
        ("a http://h/p@x b", "a http://h/p@x b"),
        ("two: http://a:b@h1/ and https://c:d@h2?q=1", "two: http://a:****@h1/ and https://c:****@h2?q=1"),
        ("mail me@example.com", "mail me@example.com"),
        ("http://host/simple/", "http://host/simple/"),
        ("file:///tmp/x@y", "file:///tmp/x@y"),
        ("PIP_EXTRA_INDEX_URL=https://a:s1@h1,https://c:s2@h2", "PIP_EXTRA_INDEX_URL=https://a:****@h1,https://c:****@h2"),
        ("https://a:s1@h1;https://c:s2@h2/x", "https://a:****@h1;https://c:****@h2/x"),
        ("https://u:s1@host'https://v:s2@h2'", "https://u:****@host'https://v:****@h2'"),
        ("idx_https://u:s1@host/x", "idx_https://u:****@host/x"),
        ("1https://u:s1@host/x", "1https://u:****@host/x"),
        ("git+https://host/x/y.git@v1.0", "git+https://host/x/y.git@v1.0"),
    ],
)
def test_credentials_are_masked(text, expected):
    assert redact_urls(text) == expected


_secret = st.text(alphabet=string.ascii_letters + string.digits + "!$%&'()*+,;=@:._~-", min_size=4, max_size=24)


@settings(max_examples=200, deadline=None)
@given(
    user=st.text(alphabet=string.ascii_letters + string.digits, min_size=1, max_size=10),
    secret=_secret,
    before=st.sampled_from(["", "error: ", "'", "(", "for "]),
    after=st.sampled_from(["", "/simple/pkg/", "/", "?x=1", " failed", "'"]),
)
def test_no_password_survives(user, secret, before, after):
    text = f"{before}https://{user}:{secret}@index.example{after}"
    out = redact_urls(text)
    assert f":{secret}@" not in out
    assert "****@index.example" in out
