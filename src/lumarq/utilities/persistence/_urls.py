"""Storage URL classification, masking and secret scrubbing.

Nothing here ever returns or formats a password or API key: every text that
may reach a log line or an exception goes through `mask_url` or `Scrubber`.
"""

from __future__ import annotations

import re
from typing import Iterable, Optional, Tuple
from urllib.parse import unquote

SQLITE_SCHEMES = frozenset({"sqlite"})
POSTGRES_SCHEMES = frozenset({"postgresql", "postgresql+psycopg", "postgres"})
HTTP_SCHEMES = frozenset({"http", "https"})

ACCEPTED_FORMS = (
    "sqlite:///path/to/file.db, sqlite:///:memory:, "
    "postgresql://user:password@host:port/database "
    "(or postgresql+psycopg://...), http(s)://host:port for the hosted service"
)

_SCHEME_RE = re.compile(r"^([A-Za-z][A-Za-z0-9+.\-]*)://")
_SENSITIVE_QUERY_KEYS = re.compile(
    r"(?i)([?&](?:password|passwd|pwd|api_key|apikey|key|token|secret|sslpassword)=)([^&#]*)"
)


def url_scheme(url: str) -> str:
    """Lower-case scheme of `url`, or "" when it has none."""
    m = _SCHEME_RE.match(url or "")
    return m.group(1).lower() if m else ""


def backend_kind(url: str) -> str:
    """'sqlite', 'postgresql' or 'http' for an accepted URL; ValueError otherwise.

    The message names the scheme at most, never the rest of the URL: a
    mistyped argument may well be a password.
    """
    if not url:
        raise ValueError(
            "No storage URL given (the service URL is empty). Accepted: " + ACCEPTED_FORMS
        )
    scheme = url_scheme(url)
    if not scheme:
        raise ValueError("Storage URL has no scheme. Accepted: " + ACCEPTED_FORMS)
    if scheme in SQLITE_SCHEMES:
        return "sqlite"
    if scheme in POSTGRES_SCHEMES:
        return "postgresql"
    if scheme in HTTP_SCHEMES:
        return "http"
    raise ValueError(
        "Unsupported storage URL scheme %r. Accepted: %s" % (scheme[:40], ACCEPTED_FORMS)
    )


def _split_userinfo(url: str) -> Tuple[str, str, str, str]:
    """(scheme part incl. '://', userinfo, host+path, query incl. '?') of `url`."""
    m = _SCHEME_RE.match(url)
    if not m:
        return "", "", url, ""
    prefix, rest = url[: m.end()], url[m.end():]
    head, qmark, query = rest.partition("?")
    # The last '@' before the query separates userinfo from the host, so a
    # password containing '@' is still masked whole.
    userinfo, at, hostpart = head.rpartition("@")
    if not at:
        return prefix, "", head, qmark + query
    return prefix, userinfo, hostpart, qmark + query


def url_password(url: str) -> Optional[str]:
    """The password in `url`'s userinfo, percent-decoded, or None."""
    _, userinfo, _, _ = _split_userinfo(url or "")
    if ":" not in userinfo:
        return None
    return unquote(userinfo.split(":", 1)[1]) or None


def mask_url(url: str) -> str:
    """`url` with the password and secret-looking query values replaced by ***."""
    if not url:
        return ""
    prefix, userinfo, hostpart, query = _split_userinfo(url)
    if not prefix:
        # Not a URL at all: it may be a secret pasted into the wrong place.
        return "***"
    if userinfo:
        user = userinfo.split(":", 1)[0]
        userinfo = (user + ":***" if ":" in userinfo else user) + "@"
    return prefix + userinfo + hostpart + _SENSITIVE_QUERY_KEYS.sub(r"\1***", query)


class Scrubber:
    """Removes known secrets (raw and percent-encoded) from texts."""

    def __init__(self, secrets: Iterable[Optional[str]]):
        found = set()
        for s in secrets:
            if s and len(s) >= 3:
                found.add(s)
        # Longest first so that a secret containing another is replaced whole.
        self._secrets = sorted(found, key=len, reverse=True)

    def __call__(self, text: str) -> str:
        for s in self._secrets:
            if s in text:
                text = text.replace(s, "***")
        return text


def describe_error(exc: BaseException, scrub: Optional[Scrubber] = None, limit: int = 500) -> str:
    """One-line, secret-free description of `exc` for logs and stats."""
    # SQLAlchemy wraps driver errors; the driver's message is the useful part
    # and carries no SQL parameters.
    inner = getattr(exc, "orig", None)
    text = str(inner if inner is not None else exc)
    text = " ".join(text.split())
    if len(text) > limit:
        text = text[:limit] + "..."
    out = "%s: %s" % (type(exc).__name__, text) if text else type(exc).__name__
    return scrub(out) if scrub is not None else out
