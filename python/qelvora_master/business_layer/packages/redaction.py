"""Credentials in URLs kept out of every text a person or peer reads.

Index URLs often carry a user name and password (or a token as the user
name), in ``PIP_INDEX_URL``, pip.conf or our own settings. Any text that can
hold such a URL (an error, a log line, a handler's reply, a line of pip's
output) goes through :func:`redact_urls` first. The password is replaced by
``****``; a user name with no password is taken for a token and replaced
whole, as pip does.
"""

from __future__ import annotations

import re

# scheme://netloc, where netloc runs to the first '/', '?', '#' or blank, or
# to where the next URL's scheme begins (URLs joined by ',' or ';' in one
# setting). A scheme may follow any character ("idx_https://..."). The user
# information ends at the netloc's last '@' (as urllib splits it), so a
# password holding a raw '@' is still covered. Schemes are bounded in length
# so that no look-ahead runs far: the whole search stays linear.
_SCHEME = r"[A-Za-z][A-Za-z0-9+.\-]{0,31}://"
_URL_NETLOC = re.compile(rf"(?P<scheme>{_SCHEME})(?P<netloc>(?:(?!{_SCHEME})[^/?#\s])*)")

MASK = "****"


def _redact_netloc(netloc: str) -> str:
    userinfo, at, host = netloc.rpartition("@")
    if not at:
        return netloc
    user, colon, _password = userinfo.partition(":")
    if colon:
        return f"{user}:{MASK}@{host}"
    return f"{MASK}@{host}"


def _replace(match: re.Match[str]) -> str:
    return match.group("scheme") + _redact_netloc(match.group("netloc"))


def redact_urls(text: str) -> str:
    """``text`` with the credentials of every URL in it masked."""
    if "@" not in text:
        return text
    return _URL_NETLOC.sub(_replace, text)


def redact_url(url: str) -> str:
    """One URL with its credentials masked (``redact_urls`` of it)."""
    return redact_urls(url)


__all__ = ["MASK", "redact_url", "redact_urls"]
