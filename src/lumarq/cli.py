"""The `lumarq` command line."""
from __future__ import annotations

import argparse
import json
import re
import sys
from typing import Any, NoReturn, Optional, Sequence

DB_HELP = (
    "database URL: sqlite:///path/to/file.db or postgresql://user:password@host:port/database "
    "(default: service.db in the per-user lumarq data folder, e.g. ~/.local/share/lumarq)"
)
LOG_LEVELS = ("critical", "error", "warning", "info", "debug")


def _demo(args: argparse.Namespace) -> int:
    from lumarq.demo import run_demo

    return run_demo(args)


def _serve(args: argparse.Namespace) -> int:
    from lumarq.service.limits import ServiceLimits
    from lumarq.service.server import serve

    mib = 1024 * 1024
    try:
        limits = ServiceLimits(
            max_body_bytes=args.max_body_mb * mib,
            max_report_bytes=int(args.max_report_kb * 1024),
            max_inflight_bytes=args.max_inflight_mb * mib if args.max_inflight_mb else max(64, 2 * args.max_body_mb) * mib,
            header_timeout_s=args.header_timeout,
            body_timeout_s=args.body_timeout,
            max_connections=args.max_connections,
            stall_after_s=args.stall_after_min * 60.0,
        )
    except ValueError as exc:
        print("lumarq serve: %s" % exc, file=sys.stderr)
        return 2
    return serve(args.db, args.host, args.port, max_body_bytes=limits.max_body_bytes,
                 log_level=args.log_level, limits=limits)


def _store(args: argparse.Namespace):
    from lumarq.service.server import open_store

    return open_store(args.db)


def _keys_create(args: argparse.Namespace) -> int:
    store = _store(args)
    try:
        try:
            entry, key = store.create_key(args.tenant, args.name)
        except ValueError as exc:
            print("lumarq keys create: %s" % exc, file=sys.stderr)
            return 2
    finally:
        store.close()
    # The key alone on standard output, so that KEY=$(lumarq keys create ...) works.
    print("Created key %s for tenant %r in %s. It is shown only this once:"
          % (entry["key_id"], entry["tenant_id"], store.masked_url), file=sys.stderr)
    print(key, flush=True)
    return 0


def _keys_list(args: argparse.Namespace) -> int:
    store = _store(args)
    try:
        keys = store.list_keys(args.tenant)
    finally:
        store.close()
    if args.json:
        print(json.dumps(keys, indent=2))
        return 0
    if not keys:
        print("No API keys in %s." % store.masked_url, file=sys.stderr)
        return 0
    head = ("KEY ID", "TENANT", "NAME", "CREATED", "STATUS")
    rows = [(k["key_id"], k["tenant_id"], k["name"] or "", (k["created_at"] or "")[:19],
             "revoked " + k["revoked_at"][:19] if k["revoked_at"] else "active") for k in keys]
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(head)]
    for r in [head, *rows]:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    return 0


def _keys_revoke(args: argparse.Namespace) -> int:
    from lumarq.service import keys as K

    # A whole key pasted instead of its id revokes that key; its secret is never echoed.
    key_id = K.key_id_of(args.key_id) or args.key_id
    shown = key_id if re.fullmatch(r"[0-9a-f]{12}", key_id) else "(not a key id)"
    store = _store(args)
    try:
        entry = store.revoke_key(key_id)
    finally:
        store.close()
    if entry is None:
        print("lumarq keys revoke: no key %s in %s" % (shown, store.masked_url), file=sys.stderr)
        return 1
    print("Key %s of tenant %r is revoked (since %s)." % (entry["key_id"], entry["tenant_id"], entry["revoked_at"]))
    return 0


def _missing_sqlite_file(url: str) -> Optional[str]:
    """The path of a SQLite database URL whose file does not exist, else None."""
    if not url.startswith("sqlite:"):
        return None
    try:
        from sqlalchemy.engine import make_url

        database = make_url(url).database or ""
    except Exception:  # no SQLAlchemy, or a URL it refuses: opening it says why
        return None
    if database in ("", ":memory:") or database.startswith("file:"):
        return None
    import os

    return None if os.path.exists(database) else database


def _export(args: argparse.Namespace) -> int:
    import os

    from lumarq.lineage import export_pipeline
    from lumarq.utilities.persistence.storage import HostedStorage

    url = args.db
    if url is None:
        from lumarq.service.server import default_db_url

        url = default_db_url()
    missing = _missing_sqlite_file(url)
    if missing is not None:  # opening it would leave an empty database behind
        print("lumarq export: no database at %s" % missing, file=sys.stderr)
        return 1
    # The key is read from the environment when not given; it is never printed.
    key = args.api_key or os.environ.get("LUMARQ_API_KEY") or None
    storage = HostedStorage(api_url=url, api_key=key, tenant_id=args.tenant)
    try:
        storage.connect()
    except Exception as exc:
        print("lumarq export: cannot open %s: %s" % (storage.api_url, storage.describe_error(exc)),
              file=sys.stderr)
        return 1
    try:
        text = export_pipeline(storage, args.pipeline, args.format, namespace=args.namespace,
                               job_name=args.job, run_id=args.run_id)
    except LookupError as exc:
        print("lumarq export: %s" % exc.args[0], file=sys.stderr)
        return 1
    except (ImportError, RuntimeError, ValueError) as exc:
        print("lumarq export: %s" % storage.describe_error(exc), file=sys.stderr)
        return 1
    finally:
        storage.disconnect()
    if args.out:
        try:
            with open(args.out, "w", encoding="utf-8") as f:
                f.write(text if text.endswith("\n") else text + "\n")
        except OSError as exc:
            print("lumarq export: cannot write %s: %s" % (args.out, exc.strerror or exc), file=sys.stderr)
            return 1
        print("Wrote pipeline %d as %s to %s" % (args.pipeline, args.format, args.out), file=sys.stderr)
    else:
        sys.stdout.write(text if text.endswith("\n") else text + "\n")
    return 0


def _add_export(sub: Any) -> None:
    from lumarq.lineage import EXPORT_FORMATS

    export = sub.add_parser(
        "export", help="export a stored pipeline's lineage (JSON, DOT, SVG, W3C PROV, OpenLineage)",
        description="Read a stored pipeline from SQLite, PostgreSQL or a lumarq service and write its "
                    "lineage in one format. For a service URL the API key comes from --api-key or "
                    "the LUMARQ_API_KEY environment variable.")
    export.add_argument("--db", default=None,
                        help=DB_HELP.replace("database URL:", "database or service URL:")
                        + "; http(s)://HOST:PORT for a lumarq service")
    export.add_argument("--pipeline", type=_int_between(-2**63, 2**63 - 1), required=True,
                        help="the pipeline id")
    export.add_argument("--format", choices=EXPORT_FORMATS, default="json", help="(default json)")
    export.add_argument("--out", default=None, help="output file (default: standard output)")
    export.add_argument("--tenant", default="default",
                        help="tenant whose pipeline it is, for database URLs (default 'default'; a "
                             "service takes the tenant from the API key)")
    export.add_argument("--api-key", default=None, help="API key for a service URL")
    export.add_argument("--namespace", default="lumarq",
                        help="OpenLineage namespace of the job and datasets (default lumarq)")
    export.add_argument("--job", default=None,
                        help="OpenLineage job name (default: the pipeline's name)")
    export.add_argument("--run-id", default=None, help="OpenLineage run id, a UUID (default: a new one)")
    export.set_defaults(func=_export)


def _int_between(low: int, high: Optional[int] = None):
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError("%r is not a whole number" % text) from None
        if value < low or (high is not None and value > high):
            raise argparse.ArgumentTypeError(
                "%d is out of range (%s)" % (value, "%d to %d" % (low, high) if high is not None else "at least %d" % low))
        return value

    parse.__name__ = "number"
    return parse


_positive_mb = _int_between(1)
_port = _int_between(0, 65535)


class _Parser(argparse.ArgumentParser):
    """Usage mistakes in one line, with where to read more."""

    def error(self, message: str) -> "NoReturn":  # type: ignore[override]
        self.exit(2, "%s: error: %s (see %s --help)\n" % (self.prog, message, self.prog))


def build_parser() -> argparse.ArgumentParser:
    from lumarq import __version__

    parser = _Parser(prog="lumarq", description="Row-level provenance for pandas pipelines.")
    parser.add_argument("--version", action="version", version="lumarq " + __version__)
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    demo = sub.add_parser("demo", help="run the demo pipeline")
    demo.add_argument("--rows", type=int, default=10_000,
                      help="rows of synthetic data (default 10000)")
    demo.add_argument("--out", default="lumarq-demo",
                      help="output folder: database, DAG files, API key (default ./lumarq-demo)")
    demo.add_argument("--port", type=_port, default=8750,
                      help="service port (default 8750; a free port is used when it is taken)")
    demo.add_argument("--row", type=_int_between(0), default=0,
                      help="row whose score is audited, below --rows (default 0)")
    serving = demo.add_mutually_exclusive_group()
    serving.add_argument("--keep-serving", action="store_true",
                         help="keep the service (and its dashboard) up until Ctrl-C; the default on a terminal")
    serving.add_argument("--no-serve", action="store_true",
                         help="stop the service at the end, also on a terminal, and print how to reopen it")
    demo.set_defaults(func=_demo)

    serve = sub.add_parser(
        "serve", help="run the provenance service (storage API, pipeline reports, dashboard reads)",
        description="Serve the lumarq HTTP API until SIGINT or SIGTERM. Trackers and HostedStorage use "
                    "it with service_url/api_url http://HOST:PORT and an API key from 'lumarq keys create'.",
    )
    serve.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    serve.add_argument("--port", type=_port, default=8750, help="port (default 8750; 0 picks a free port)")
    serve.add_argument("--db", default=None, help=DB_HELP)
    serve.add_argument("--max-body-mb", type=_positive_mb, default=32,
                       help="largest request body accepted, in MiB (default 32)")
    serve.add_argument("--max-report-kb", type=_positive_mb, default=1024,
                       help="largest pipeline report accepted, in KiB (default 1024)")
    serve.add_argument("--max-inflight-mb", type=_positive_mb, default=None,
                       help="request bodies in flight across the server, in MiB; larger writes wait, then get "
                            "503 (default 64, at least twice --max-body-mb)")
    serve.add_argument("--header-timeout", type=float, default=10.0,
                       help="seconds a connection has to send its request headers (default 10)")
    serve.add_argument("--body-timeout", type=float, default=10.0,
                       help="longest pause in seconds while a request body arrives (default 10)")
    serve.add_argument("--max-connections", type=int, default=20_000,
                       help="open connections; more are closed at once (default 20000, lowered to the "
                            "descriptor limit)")
    serve.add_argument("--stall-after-min", type=float, default=15.0,
                       help='minutes after which a "running" pipeline not written to is shown as "stalled" '
                            "(default 15)")
    serve.add_argument("--log-level", choices=LOG_LEVELS, default="info", help="(default info)")
    serve.set_defaults(func=_serve)

    keys = sub.add_parser("keys", help="manage the service's API keys",
                          description="API keys of the provenance service; each belongs to one tenant. "
                                      "Only a hash of each key is stored.")
    keys_sub = keys.add_subparsers(dest="keys_command", required=True)
    create = keys_sub.add_parser("create", help="make a key for a tenant and print it (once)")
    create.add_argument("--tenant", required=True, help="the tenant whose data the key reads and writes")
    create.add_argument("--name", default=None, help="a label shown in the listing")
    create.add_argument("--db", default=None, help=DB_HELP)
    create.set_defaults(func=_keys_create)
    listing = keys_sub.add_parser("list", help="list keys (ids, tenants, status; never the keys)")
    listing.add_argument("--tenant", default=None, help="only this tenant's keys")
    listing.add_argument("--json", action="store_true", help="print JSON")
    listing.add_argument("--db", default=None, help=DB_HELP)
    listing.set_defaults(func=_keys_list)
    revoke = keys_sub.add_parser("revoke", help="revoke a key by its id")
    revoke.add_argument("key_id", help="the key id shown by 'lumarq keys list' (a whole key works too)")
    revoke.add_argument("--db", default=None, help=DB_HELP)
    revoke.set_defaults(func=_keys_revoke)
    _add_export(sub)
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help()
        return 0
    if args.command not in ("serve", "keys"):
        return int(args.func(args) or 0)
    try:
        return int(args.func(args) or 0)
    except (OSError, ImportError, ValueError) as exc:
        # A bad or unreachable database URL, or the service extra missing;
        # the texts hold no passwords.
        print("lumarq %s: %s" % (args.command, exc), file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
