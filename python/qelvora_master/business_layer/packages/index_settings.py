"""How pip reaches a package index, read in this one place for installs,
queries and plans alike: where packages come from (the index, extra indexes
and find-links locations, and whether the index is read at all), how their
servers are reached (the certificate bundle, the client certificate, the
hosts whose certificates are not checked, the proxy) and the time a request
may take, as pip would take them.

Installs hand pip all of its configuration (the package manager's
``pip_environment``); the index client applies these settings as pip does:

- ``index-url``, ``extra-index-url``, ``find-links``, ``no-index``: the
  sources asked. A plain-http location on a host that is neither this
  machine nor named by ``trusted-host`` is ignored with a warning, as pip
  ignores it.
- ``trusted-host`` (``host`` or ``host:port``; an IPv6 address with or
  without its brackets): that host (on that port, where given) is read
  without checking its certificate.
- ``cert``: the authorities trusted, in place of the system's; as in pip's
  HTTP library, ``REQUESTS_CA_BUNDLE`` or ``CURL_CA_BUNDLE`` replaces it
  unless pip's ``proxy`` is set.
- ``client-cert``: shown to every https server.
- ``proxy`` (with or without a scheme, an http one without, with its
  credentials, which only the proxy is sent): every request goes through
  it and the environment's proxy variables are ignored, as in recent pip
  (pip 23.2 lets an environment proxy that applies to a host win over
  it); without it the environment's ``HTTP_PROXY``, ``HTTPS_PROXY`` and
  ``NO_PROXY`` decide.
- ``timeout``: the bound of one request when the caller sets none (pip
  bounds each read of the socket instead; one bound for the whole request
  keeps every answer bounded).

pip's ``retries`` is read by pip alone: queries and plans try each source
once, skip one that fails with a warning and name it in their answer, where
pip's back-off would hold every answer for seconds per source that is down.

Each value given by the caller (the planner's or the package manager's own
settings) is used as given; every value not given comes from pip's
configuration, read the way pip reads it for ``pip install``: the
configuration files (global, user, site, then ``PIP_CONFIG_FILE``), each
file's ``[global]`` section overridden by its ``[install]`` section, and the
``PIP_*`` environment variables over all of them; a setting pip also knows
by another name (``default-timeout``, ``pypi-url``) is read by either.
``PIP_CONFIG_FILE`` set to the null device turns the files off, as in pip.
"""

from __future__ import annotations

import configparser
import dataclasses
import ipaddress
import os
import sys
from dataclasses import dataclass
from urllib.parse import urlsplit

from qelvora_master.logging_config import get_logger

from .redaction import redact_urls

logger = get_logger(__name__)

CONFIG_BASENAME = "pip.ini" if sys.platform == "win32" else "pip.conf"
# The other names pip gives these settings (its options' long aliases), in
# files and PIP_* variables alike.
_ALIASES = {"default-timeout": "timeout", "pypi-url": "index-url"}
_TRUE = {"1", "yes", "true", "on", "y", "t"}


@dataclass(frozen=True)
class IndexSettings:
    index_url: str | None            # None: pip's default index
    extra_index_urls: tuple[str, ...]
    find_links: tuple[str, ...]
    no_index: bool
    cert: str | None                 # None: the system's certificate store
    client_cert: str | None = None   # a PEM file with the client's certificate and key
    trusted_hosts: tuple[str, ...] = ()  # "host" or "host:port", as pip's trusted-host gives them
    proxy: str | None = None         # pip's proxy: every request through it, the environment's ignored
    timeout: float | None = None     # seconds; None: the caller's own default

    def __repr__(self) -> str:
        # The URLs may hold passwords (an index's, the proxy's): shown masked.
        shown = ", ".join(f"{f.name}={getattr(self, f.name)!r}" for f in dataclasses.fields(self))
        return redact_urls(f"{type(self).__name__}({shown})")

    def trusts(self, url: str) -> bool:
        """Whether pip's trusted-host names the URL's host (and its port,
        where the entry gives one): pip then reads that host over http too
        and does not check its certificate."""
        return _trusted(self.trusted_hosts, url)

    def secure(self, url: str) -> bool:
        """Whether pip reads a page at the URL: https, file, a loopback
        host or a trusted one (pip ignores a plain http location elsewhere,
        with a warning)."""
        try:
            parts = urlsplit(url)
            host = parts.hostname or ""
        except ValueError:
            return False
        if parts.scheme.lower().rsplit("+", 1)[-1] in ("https", "file", "ssh") or host == "localhost":
            return True
        try:
            if ipaddress.ip_address(host).is_loopback:
                return True
        except ValueError:
            pass
        return self.trusts(url)


def _config_files() -> list[list[str]]:
    """pip's configuration files, lowest priority first: global, user, site, PIP_CONFIG_FILE."""
    home = os.path.expanduser("~")
    if sys.platform == "win32":
        program_data = os.environ.get("ALLUSERSPROFILE", r"C:\ProgramData")
        global_files = [os.path.join(program_data, "pip", CONFIG_BASENAME)]
        app_data = os.environ.get("APPDATA", os.path.join(home, "AppData", "Roaming"))
        user_files = [os.path.join(home, "pip", CONFIG_BASENAME), os.path.join(app_data, "pip", CONFIG_BASENAME)]
    elif sys.platform == "darwin":
        global_files = [os.path.join("/Library/Application Support/pip", CONFIG_BASENAME)]
        library = os.path.join(home, "Library", "Application Support", "pip")
        config = os.path.join(home, ".config", "pip")
        user_files = [os.path.join(home, ".pip", CONFIG_BASENAME),
                      os.path.join(config if os.path.isdir(config) else library, CONFIG_BASENAME)]
    else:
        dirs = os.environ.get("XDG_CONFIG_DIRS", "").strip() or "/etc/xdg"
        global_files = [os.path.join(d, "pip", CONFIG_BASENAME) for d in dirs.split(os.pathsep) if d]
        global_files.append(os.path.join("/etc", CONFIG_BASENAME))
        config_home = os.environ.get("XDG_CONFIG_HOME", "").strip() or os.path.join(home, ".config")
        user_files = [os.path.join(home, ".pip", CONFIG_BASENAME), os.path.join(config_home, "pip", CONFIG_BASENAME)]
    site_files = [os.path.join(sys.prefix, CONFIG_BASENAME)]
    env_file = os.environ.get("PIP_CONFIG_FILE")
    if env_file == os.devnull:
        return []
    if env_file and os.path.exists(env_file):
        user_files = []  # as pip: a configuration file named in the environment replaces the user's
    return [global_files, user_files, site_files, [env_file] if env_file else []]


def pip_configuration(command: str = "install") -> dict[str, str]:
    """The settings pip's ``command`` would read: option name -> value text
    (empty values left out, as pip leaves them out)."""
    sections: dict[str, dict[str, str]] = {"global": {}, command: {}}
    for files in _config_files():
        for path in files:
            if not os.path.isfile(path):
                continue
            parser = configparser.RawConfigParser()
            try:
                parser.read(path, encoding="utf-8")
            except (configparser.Error, OSError, UnicodeDecodeError) as e:
                # A parsing error quotes the offending line, which may hold an
                # index URL with its password.
                logger.warning(redact_urls(f"Ignoring pip configuration file {path}: {e}"))
                continue
            for section in sections:
                if parser.has_section(section):
                    for key, value in parser.items(section):
                        sections[section][_setting_name(key)] = value
    # As pip: within a section a later file's value replaces an earlier one
    # (an empty one too); then the sections and the environment apply in
    # turn, each skipping its empty values (an empty PIP_PREFIX cancels no
    # file's prefix).
    merged = {}
    for section in ("global", command):
        merged.update((key, value) for key, value in sections[section].items() if value)
    for variable, value in os.environ.items():
        if variable.startswith("PIP_") and variable != "PIP_CONFIG_FILE" and value:
            merged[_setting_name(variable[4:])] = value
    return merged


def _setting_name(key: str) -> str:
    """The name of a setting as pip reads a file's key or a variable's name:
    lower case, "-" for "_", its aliases as the setting they stand for."""
    name = key.lower().replace("_", "-").lstrip("-")
    return _ALIASES.get(name, name)


def _as_list(value) -> tuple[str, ...] | None:
    if value is None:
        return None
    if isinstance(value, str):
        return tuple(value.split())
    return tuple(str(v) for v in value)


def _host_and_port(netloc: str) -> tuple[str | None, int | None]:
    """(host in lower case, port or None) of "host", "host:port", "v6",
    "[v6]" or "[v6]:port", as pip reads a trusted-host entry; (None, None)
    for what is none of these."""
    netloc = netloc.strip()
    if netloc.count(":") >= 2 and "[" not in netloc and "@" not in netloc:
        netloc = f"[{netloc}]"  # as pip: an IPv6 address without its brackets has no port
    try:
        parts = urlsplit(f"//{netloc}")
        return parts.hostname, parts.port
    except ValueError:
        return None, None


def _trusted(entries: tuple[str, ...], url: str) -> bool:
    try:
        parts = urlsplit(url)
        host, port = parts.hostname, parts.port
    except ValueError:
        return False
    if not host:
        return False
    for entry in entries:
        trusted_host, trusted_port = _host_and_port(entry)
        if trusted_host == host and (trusted_port is None or trusted_port == port):
            return True
    return False


def _number(config: dict[str, str], key: str) -> float | None:
    value = config.get(key)
    if value is None:
        return None
    try:
        return float(value)
    except ValueError:
        # pip refuses the value itself; the caller's default stands here.
        logger.warning(f"Ignoring pip's {key} setting {value!r}: it is not a number")
        return None


def index_settings(index_url: str | None = None, extra_index_urls=None, find_links=None,
                   no_index: bool | None = None, cert: str | None = None) -> IndexSettings:
    """The settings in force: each argument that is not None, else pip's."""
    config = pip_configuration()
    if index_url is None:
        index_url = config.get("index-url") or None
    extra = _as_list(extra_index_urls)
    if extra is None:
        extra = _as_list(config.get("extra-index-url")) or ()
    links = _as_list(find_links)
    if links is None:
        links = _as_list(config.get("find-links")) or ()
    if no_index is None:
        no_index = str(config.get("no-index", "")).strip().lower() in _TRUE
    proxy = (config.get("proxy") or "").strip() or None
    if proxy is not None and "://" not in proxy:
        proxy = f"http://{proxy}"  # as pip's HTTP library takes a proxy named without a scheme
    if cert is None:
        cert = config.get("cert") or None
        # As pip's HTTP library does: unless pip's proxy turns the
        # environment off, a bundle that it names replaces pip's cert.
        if proxy is None:
            cert = os.environ.get("REQUESTS_CA_BUNDLE") or os.environ.get("CURL_CA_BUNDLE") or cert
    return IndexSettings(index_url=index_url, extra_index_urls=extra, find_links=links, no_index=bool(no_index),
                         cert=cert, client_cert=config.get("client-cert") or None,
                         trusted_hosts=_as_list(config.get("trusted-host")) or (), proxy=proxy,
                         timeout=_number(config, "timeout"))


def default_index_url() -> str:
    """pip's own default index."""
    try:  # from pip itself, so that no address is written here
        from pip._internal.models.index import PyPI
        return PyPI.simple_url
    except Exception:  # pragma: no cover - pip without that layout
        return "https://pypi.org/simple"
