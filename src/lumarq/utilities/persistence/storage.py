"""`HostedStorage`: one tenant's view of a provenance store.

The store is chosen by the URL: ``sqlite:///file.db`` (or ``sqlite:///:memory:``),
``postgresql://user:password@host:port/db``, or the ``http(s)://`` base URL of
a provenance service (``lumarq serve``), which stores under the tenant of the
API key. The
constructor does no I/O; `connect()` opens the store and raises on failure.
Every read and write is confined to the storage object's tenant.
"""

from __future__ import annotations

import logging
import threading
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple

from ._backend import PIPELINE_STATUSES, StorageBackend, UnknownPipelineError, open_backend
from ._records import StoredEdge, StoredNode, StoredRowValue
from ._columns import ResultColumns
from ._urls import Scrubber, describe_error, mask_url, url_password

__all__ = ["HostedStorage", "StoredNode", "StoredEdge", "StoredRowValue", "UnknownPipelineError"]

logger = logging.getLogger("lumarq.utilities.persistence")

_FINAL_STATUSES = tuple(s for s in PIPELINE_STATUSES if s != "running")


def _check_text(name: str, value: Any, optional: bool = True) -> None:
    if value is None and optional:
        return
    if not isinstance(value, str):
        raise TypeError(
            "%s must be %s, got %s" % (name, "a str or None" if optional else "a str", type(value).__name__)
        )


class HostedStorage:
    """Storage of pipelines, sources, DAG nodes and edges, row values and results.

    A ``sqlite:///:memory:`` database is private to its storage object (and
    shared with writer threads using that object); it ends at `disconnect()`.
    The password in the URL and the API key never appear in `repr`, logs or
    exception texts.
    """

    def __init__(self, *, api_url: Optional[str] = "", api_key: Optional[str] = None,
                 tenant_id: Optional[str] = "default"):
        _check_text("api_url", api_url)
        _check_text("api_key", api_key)
        _check_text("tenant_id", tenant_id)
        self._api_url = api_url or ""
        self._api_key = api_key
        self._tenant = tenant_id or "default"
        self._scrub = Scrubber([api_key, url_password(self._api_url)])
        self._backend: Optional[StorageBackend] = None
        self._lock = threading.Lock()
        # The pipeline most recently created through this object.
        self.current_pipeline_id: Optional[int] = None
        self._batches_since_prune = 0

    # -- identity ---------------------------------------------------------------

    @property
    def api_url(self) -> str:
        """The storage URL with its password masked."""
        return mask_url(self._api_url)

    @property
    def tenant_id(self) -> str:
        return self._tenant

    @property
    def connected(self) -> bool:
        return self._backend is not None

    def __repr__(self) -> str:
        return "HostedStorage(api_url=%r, tenant_id=%r, connected=%s)" % (
            self.api_url,
            self._tenant,
            self.connected,
        )

    def describe_error(self, exc: BaseException) -> str:
        """One-line text of `exc` with this storage's secrets removed."""
        return describe_error(exc, self._scrub)

    # -- lifecycle ----------------------------------------------------------------

    def connect(self) -> None:
        """Open the store, creating the schema on first use.

        ValueError for a URL of no accepted scheme (the empty URL included),
        ConnectionError when the store cannot be reached or opened,
        PermissionError when a service refuses the API key.
        """
        with self._lock:
            if self._backend is not None:
                return
            backend = open_backend(self._api_url, self._api_key)
            try:
                backend.connect()
            except BaseException as exc:
                # What the failed attempt opened (a pool, a kept-alive connection) is released
                # now rather than left to the collector.
                try:
                    backend.close()
                except Exception:
                    pass
                if isinstance(exc, (ValueError, ConnectionError, PermissionError, ImportError)):
                    raise type(exc)(self._scrub(str(exc))) from None
                if isinstance(exc, Exception):
                    raise ConnectionError(
                        "Cannot connect to storage %s: %s" % (self.api_url, self.describe_error(exc))
                    ) from None
                raise
            self._backend = backend
            logger.debug("Connected to storage %s (tenant %s)", self.api_url, self._tenant)

    def disconnect(self) -> None:
        with self._lock:
            backend, self._backend = self._backend, None
        if backend is not None:
            backend.close()

    @property
    def backend(self) -> StorageBackend:
        backend = self._backend
        if backend is None:
            raise RuntimeError("HostedStorage is not connected; call connect() first")
        return backend

    # -- pipelines and sources ------------------------------------------------------

    def create_pipeline(self, pipeline_name: str, config: Optional[Mapping[str, Any]] = None,
                        git_commit: Optional[str] = None, tenant_id: Optional[str] = None) -> int:
        """Create a pipeline in status "running" and return its id.

        `tenant_id` may be None or this storage's tenant; a storage object
        never writes for another tenant.
        """
        _check_text("pipeline_name", pipeline_name, optional=False)
        _check_text("git_commit", git_commit)
        _check_text("tenant_id", tenant_id)
        if tenant_id is not None and tenant_id != self._tenant:
            raise ValueError("tenant_id does not match the tenant of this storage object")
        if config is not None and not isinstance(config, Mapping):
            raise TypeError("config must be a mapping or None, got %s" % type(config).__name__)
        pid = self.backend.create_pipeline(
            self._tenant, pipeline_name, None if config is None else dict(config), git_commit
        )
        self.current_pipeline_id = pid
        return pid

    def complete_pipeline(self, pipeline_id: int, status: str = "completed") -> None:
        """Mark a pipeline "completed" or "failed". A failed pipeline stays failed."""
        if status not in _FINAL_STATUSES:
            raise ValueError("status must be one of %s, got %r" % (", ".join(_FINAL_STATUSES), status))
        self.backend.complete_pipeline(self._tenant, int(pipeline_id), status)

    def register_source(self, pair_id: Optional[int], table: str, column: str, is_protected: bool = False) -> None:
        self.backend.register_sources(self._tenant, [(pair_id, table, column, bool(is_protected))])

    # -- graph ----------------------------------------------------------------------

    def store_nodes(self, nodes: Sequence[StoredNode]) -> int:
        """Upsert nodes; a fingerprint already stored in the pipeline keeps its
        first record. Returns the number of new nodes."""
        return self.backend.store_nodes(self._tenant, list(nodes))

    def get_fingerprint_node_map(self, pipeline_id: int) -> Dict[int, int]:
        """{fingerprint: stored node id} for every node of the pipeline."""
        return self.backend.fingerprint_node_map(self._tenant, int(pipeline_id))

    def store_edges_resolved(self, rows: Iterable[Tuple[int, int, int]]) -> int:
        """Store (parent id, child id, input position) edges; duplicates and
        ids outside this tenant or across pipelines are skipped. Returns the
        number of new edges."""
        return self.backend.store_edges_resolved(self._tenant, list(rows))

    def store_edges(self, pipeline_id: int, edges: Sequence[StoredEdge]) -> Tuple[int, int]:
        """Store edges given by fingerprints within one pipeline.

        Returns (resolved, unresolved): edges whose endpoints are not stored in
        the pipeline cannot be stored and are only counted."""
        return self.backend.store_edges(self._tenant, int(pipeline_id), list(edges))

    # -- values -----------------------------------------------------------------------

    def store_row_values(self, values: Sequence[StoredRowValue]) -> int:
        """Append row values (under this storage's tenant, whatever the records say)."""
        return self.backend.store_row_values(self._tenant, [values])

    def store_results(self, pipeline_id: int, results: Iterable[Tuple[str, str, int, Optional[float], Optional[str]]]) -> int:
        """Append (row key, output name, fingerprint, value, input-row hash) rows."""
        return self.backend.store_results(self._tenant, int(pipeline_id), list(results))

    def store_result_columns(self, pipeline_id: int, columns: ResultColumns) -> int:
        """`store_results` for `ResultColumns`, without a tuple per row (the path of
        `DAGTracker.persist_results`). A subclass that overrides `store_results` gets the rows
        there instead."""
        if type(self).store_results is not HostedStorage.store_results:
            return self.store_results(pipeline_id, columns.to_records())
        return self.backend.store_result_columns(self._tenant, int(pipeline_id), columns)

    def write_batch(self, *, sources=(), nodes=(), edges=(), row_values=(),
                    batch_id: Optional[str] = None, lost=()) -> Dict[str, int]:
        """One transaction for the asynchronous writer (see `AsyncWriter`).

        A `batch_id` seen before makes the call a no-op; the writer passes
        one (the same for every retry). `lost` lists (pipeline id, records)
        the writer gave up, recorded with those pipelines.
        """
        backend = self.backend
        extra = {"lost": list(lost)} if lost else {}
        result = backend.write_batch(
            self._tenant, sources=sources, nodes=nodes, edges=edges, row_values=row_values,
            batch_id=batch_id, **extra,
        )
        if batch_id is not None and not getattr(backend, "remote", False):
            self._batches_since_prune += 1
            if self._batches_since_prune >= 1000:
                self._batches_since_prune = 0
                self._prune(backend)
        return result

    def write_columns(self, *, graph=None, row_values=None, batch_id: Optional[str] = None,
                      lost=()) -> Dict[str, int]:
        """`write_batch` for column batches (`GraphColumns`, `RowValueColumns`):
        the nodes and edges of one pipeline and row values, one transaction."""
        extra = {"lost": list(lost)} if lost else {}
        return self.backend.write_columns(self._tenant, graph=graph, row_values=row_values,
                                          batch_id=batch_id, **extra)

    @staticmethod
    def _prune(backend: Any) -> None:
        import datetime as _dt

        try:
            backend.prune_batches(_dt.timedelta(days=1))
        except Exception as exc:  # housekeeping only
            logger.debug("Could not prune applied batch ids: %s", describe_error(exc))

    @property
    def wants_batch_ids(self) -> bool:
        """Always true: a commit whose answer was lost (a remote service, or a
        database connection dropped at commit) leaves its outcome unknown, so
        retries must be recognisable as such."""
        return True

    @property
    def records_losses(self) -> bool:
        """The store keeps a count of records lost per pipeline."""
        return True

    # -- reads --------------------------------------------------------------------------

    def list_pipelines(self) -> List[Dict[str, Any]]:
        """This tenant's pipelines with status, timestamps, node and edge counts."""
        return self.backend.list_pipelines(self._tenant)

    def get_pipeline(self, pipeline_id: int) -> Optional[Dict[str, Any]]:
        return self.backend.get_pipeline(self._tenant, int(pipeline_id))

    def list_sources(self) -> List[Dict[str, Any]]:
        return self.backend.list_sources(self._tenant)

    def get_nodes(self, pipeline_id: int) -> List[Dict[str, Any]]:
        return self.backend.get_nodes(self._tenant, int(pipeline_id))

    def get_edges(self, pipeline_id: int) -> List[Dict[str, Any]]:
        return self.backend.get_edges(self._tenant, int(pipeline_id))

    def get_row_values(self, pipeline_id: int, limit: Optional[int] = None, offset: int = 0) -> List[StoredRowValue]:
        return self.backend.get_row_values(self._tenant, int(pipeline_id), limit, offset)

    def count_row_values(self, pipeline_id: Optional[int] = None) -> int:
        return self.backend.count_row_values(self._tenant, None if pipeline_id is None else int(pipeline_id))

    def get_results(self, pipeline_id: int) -> List[Tuple[str, str, int, Optional[float], Optional[str]]]:
        return self.backend.get_results(self._tenant, int(pipeline_id))
