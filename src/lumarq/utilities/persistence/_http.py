"""Client side of the hosted provenance service (not available yet).

`HostedStorage` picks this backend for http(s) URLs. Until the service
exists, `connect()` fails with a clear message, so the tracker warns and keeps
working in memory.
"""

from __future__ import annotations

from typing import Optional

from ._backend import StorageBackend
from ._urls import mask_url


class HTTPBackend(StorageBackend):
    def __init__(self, url: str, api_key: Optional[str]):
        self.masked_url = mask_url(url)
        self._url = url
        self._api_key = api_key

    def connect(self) -> None:
        raise ConnectionError(
            "The lumarq hosted service is not available in this version (URL %s); "
            "use a sqlite:///path/to/file.db or postgresql://user:password@host:port/database "
            "URL to store provenance directly in a database." % self.masked_url
        )

    def close(self) -> None:
        pass

    def _unavailable(self, *args, **kwargs):
        raise ConnectionError("The lumarq hosted service is not available in this version.")

    create_pipeline = complete_pipeline = register_sources = _unavailable
    store_nodes = fingerprint_node_map = store_edges_resolved = store_edges = _unavailable
    store_row_values = store_results = write_batch = _unavailable
    list_pipelines = get_pipeline = list_sources = get_nodes = get_edges = _unavailable
    get_row_values = count_row_values = get_results = _unavailable
