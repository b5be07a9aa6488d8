"""The access token reaches the server on its command line and nowhere else:
no log record, no printed line, no error text."""

from __future__ import annotations

import http.client
import logging
import ssl
import traceback
import uuid

import pytest

from qelvora_master.addin_launcher.exceptions import ServerStartError


@pytest.fixture
def token():
    return f"tok-{uuid.uuid4().hex}"


@pytest.fixture
def all_records(caplog):
    caplog.set_level(logging.DEBUG)
    return caplog


def assert_secret(token, caplog, *texts):
    """No text and no log record (of any logger, any level) holds the token."""
    for text in texts:
        assert token not in text
    for record in caplog.records:
        assert token not in record.getMessage()


def test_token_goes_only_to_the_server(pw, make_warden, server, token, capfd, all_records, monkeypatch):
    monkeypatch.setattr(pw.logger, "level", logging.DEBUG)  # the server logs at DEBUG too
    warden = make_warden(auth_token=token, watchdog_port=9100)
    warden.start()
    server.pids()
    with open(f"/proc/{warden.pid}/cmdline", "rb") as f:
        assert f.read().split(b"\0")[-3:-1] == [b"--auth-token", token.encode()]
    context = ssl.create_default_context(cafile=str(warden._cert_manager.paths.ca_cert))
    conn = http.client.HTTPSConnection("localhost", warden.port, context=context, timeout=5)
    conn.request("GET", "/config")
    body = conn.getresponse().read().decode()
    conn.close()
    warden.stop()
    out, err = capfd.readouterr()
    assert "access token set" in out and "GET /config" in out  # the server's own lines
    assert_secret(token, all_records, out, err, body)


@pytest.mark.parametrize("shape", ["plain", "line-break"])
def test_token_is_in_no_failure_text(make_warden, server, token, capfd, all_records, shape):
    # A careless server that writes its whole command line before it fails;
    # a token with a line break is written across two lines.
    if shape == "line-break":
        token = token[:16] + "\n" + token[16:]
    server.switch(exit_early=2, echo_args=True)
    warden = make_warden(auth_token=token, capture_output=True)
    with pytest.raises(ServerStartError) as caught:
        warden.start()
    server.pids()
    text = str(caught.value)
    assert text == f"Server failed to start within 30.0 seconds: the server on port {warden.port} exited with code 2"
    shown = "".join(traceback.format_exception(caught.value))
    secrets = [token] + (token.split("\n") if shape == "line-break" else [])
    for secret in secrets:
        assert_secret(secret, all_records, text, shown, repr(caught.value.args), *capfd.readouterr())
