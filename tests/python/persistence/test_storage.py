import logging
import math
import threading

import numpy as np
import pytest

from lumarq.utilities.persistence import (
    AsyncWriter,
    HostedStorage,
    StoredEdge,
    StoredNode,
    UnknownPipelineError,
    WriterConfig,
    mask_url,
)
from lumarq.utilities.persistence import storage as storage_module
from lumarq.utilities.persistence._schema import SCHEMA_VERSION
from lumarq.utilities.persistence.storage import StoredRowValue


def node(fp, pipeline_id, **kw):
    fields = dict(
        fingerprint=fp, node_type="BINARY", operation="ADD", table_name="loans", column_name="amount",
        pair_id=3, is_protected=False, pipeline_id=pipeline_id,
    )
    fields.update(kw)
    return StoredNode(**fields)


def row(pid, i, fp=7, value=1.5, text=None, tenant="ignored"):
    return StoredRowValue(pid, i, fp, "ADD", value, "amount", tenant, text)


# -- records -------------------------------------------------------------------


def test_record_layouts_are_the_interface():
    assert StoredRowValue._fields == (
        "pipeline_id", "row_index", "fingerprint", "node_operation", "value", "column_name", "tenant_id", "text_value",
    )
    values = (1, 2, 3, "ADD", 4.0, "c", "t", None)
    assert tuple.__new__(StoredRowValue, values) == StoredRowValue(*values)
    assert storage_module.StoredRowValue is StoredRowValue and storage_module.StoredNode is StoredNode
    n = StoredNode(1, "SOURCE", "load", "t", "c", 0, True)
    assert (n.entity_hash, n.chain_hash, n.metadata, n.pipeline_id) == (None, None, None, None)
    assert StoredEdge(1, 2, 0)._fields == ("parent_fingerprint", "child_fingerprint", "input_position")


# -- URLs and secrets --------------------------------------------------------------


@pytest.mark.parametrize(
    "url, secret",
    [
        ("", None),
        ("mysql://admin:Tr0ub4dor@db.example/prov", "Tr0ub4dor"),
        ("Tr0ub4dor-pasted-as-url", "Tr0ub4dor"),
        ("ftp://files.example/x", None),
    ],
)
def test_unaccepted_urls_fail_at_connect_with_the_accepted_forms(url, secret, caplog):
    storage = HostedStorage(api_url=url, api_key="ak-Zq8Secret", tenant_id="t")  # no I/O yet
    with caplog.at_level(logging.DEBUG), pytest.raises(ValueError) as err:
        storage.connect()
    text = str(err.value)
    assert "sqlite:///" in text and "postgresql://" in text
    for s in filter(None, [secret, "ak-Zq8Secret"]):
        assert s not in text and s not in caplog.text and s not in repr(storage)


@pytest.mark.parametrize("url", ["http://127.0.0.1:8750", "https://prov.example/api"])
def test_hosted_service_urls_say_the_service_is_not_available(url):
    storage = HostedStorage(api_url=url, api_key="ak-Zq8Secret", tenant_id="t")
    with pytest.raises(ConnectionError, match="not available") as err:
        storage.connect()
    assert "ak-Zq8Secret" not in str(err.value)


def test_unreachable_postgres_error_hides_the_password(caplog):
    storage = HostedStorage(api_url="postgresql://alice:Sup3rS3cret@127.0.0.1:1/prov", api_key="k", tenant_id="t")
    with caplog.at_level(logging.DEBUG), pytest.raises(ConnectionError) as err:
        storage.connect()
    assert "127.0.0.1" in str(err.value)
    for text in (str(err.value), repr(storage), storage.api_url, caplog.text):
        assert "Sup3rS3cret" not in text
    assert err.value.__cause__ is None and err.value.__suppress_context__


def test_wrong_postgres_password_error_hides_it(pg_server_url, caplog):
    from urllib.parse import urlsplit

    parts = urlsplit(pg_server_url)
    bad = "postgresql://%s:Wr0ngPassw0rd@%s:%d%s" % (parts.username, parts.hostname, parts.port, parts.path)
    storage = HostedStorage(api_url=bad, api_key="k", tenant_id="t")
    with caplog.at_level(logging.DEBUG), pytest.raises(ConnectionError, match="authentication") as err:
        storage.connect()
    assert "Wr0ngPassw0rd" not in str(err.value) and "Wr0ngPassw0rd" not in caplog.text


@pytest.mark.parametrize(
    "url, masked",
    [
        ("postgresql://u:pw@h:5432/db", "postgresql://u:***@h:5432/db"),
        ("postgresql://u:p@ss/w@rd@h/db", "postgresql://u:***@h/db"),
        ("postgresql://u@h/db?password=pw&sslmode=require", "postgresql://u@h/db?password=***&sslmode=require"),
        ("sqlite:////tmp/x.db", "sqlite:////tmp/x.db"),
        ("just-a-secret", "***"),
    ],
)
def test_mask_url(url, masked):
    assert mask_url(url) == masked


def test_unconnected_storage_refuses_work():
    storage = HostedStorage(api_url="sqlite:///:memory:", api_key=None, tenant_id=None)
    assert storage.tenant_id == "default"
    with pytest.raises(RuntimeError, match="connect"):
        storage.create_pipeline("p")
    storage.disconnect()  # harmless when never connected


# -- schema and pipelines ---------------------------------------------------------


def test_schema_is_created_once_and_data_survives_reconnect(make_storage):
    first = make_storage()
    pid = first.create_pipeline("p")
    first.disconnect()
    again = make_storage()  # runs the schema creation a second time
    again.connect()  # and connect() itself is idempotent
    assert [p["id"] for p in again.list_pipelines()] == [pid]
    with again.backend.engine.connect() as conn:
        assert conn.exec_driver_sql("SELECT value FROM lumarq_schema_info").fetchall() == [(str(SCHEMA_VERSION),)]


def test_a_version_1_database_gains_the_service_tables_and_keeps_its_rows(make_storage):
    first = make_storage()
    pid = first.create_pipeline("from-v1")
    first.store_nodes([node(1, pid)])
    with first.backend.engine.begin() as conn:  # back to what version 1 made
        for table in ("lumarq_api_keys", "lumarq_dashboard_reports", "lumarq_write_batches"):
            conn.exec_driver_sql("DROP TABLE %s" % table)
        conn.exec_driver_sql("UPDATE lumarq_schema_info SET value = '1'")
    first.disconnect()
    again = make_storage()
    assert again.get_pipeline(pid)["node_count"] == 1
    with again.backend.engine.connect() as conn:
        assert conn.exec_driver_sql("SELECT value FROM lumarq_schema_info").fetchall() == [(str(SCHEMA_VERSION),)]
        assert conn.exec_driver_sql("SELECT count(*) FROM lumarq_api_keys").scalar() == 0
    # the new tables work: a batch id is applied once
    for _ in range(2):
        again.write_batch(row_values=[[row(pid, 0)]], batch_id="b-1")
    assert again.count_row_values(pid) == 1


def test_newer_schema_version_is_refused(tmp_path):
    url = "sqlite:///" + str(tmp_path / "v.db")
    s = HostedStorage(api_url=url, api_key="k", tenant_id="t")
    s.connect()
    with s.backend.engine.begin() as conn:
        conn.exec_driver_sql("UPDATE lumarq_schema_info SET value = '99'")
    s.disconnect()
    with pytest.raises(ConnectionError, match="newer"):
        HostedStorage(api_url=url, api_key="k", tenant_id="t").connect()


def test_pipeline_lifecycle(storage):
    a = storage.create_pipeline("by-position")
    b = storage.create_pipeline(pipeline_name="by-keyword", config={"model": "x", "k": [1, 2]}, git_commit="abc123",
                                tenant_id="tenant-a")
    c = storage.create_pipeline(pipeline_name="tenant-none", config=None, git_commit=None, tenant_id=None)
    assert all(isinstance(i, int) for i in (a, b, c)) and len({a, b, c}) == 3
    assert storage.current_pipeline_id == c
    storage.complete_pipeline(a, "completed")
    storage.complete_pipeline(b, status="failed")
    storage.complete_pipeline(b, status="completed")  # a failed pipeline stays failed
    got = {p["id"]: p for p in storage.list_pipelines()}
    assert (got[a]["status"], got[b]["status"], got[c]["status"]) == ("completed", "failed", "running")
    assert got[b]["config"] == {"model": "x", "k": [1, 2]} and got[b]["git_commit"] == "abc123"
    assert got[a]["completed_at"] is not None and got[c]["completed_at"] is None
    assert got[a]["created_at"].endswith("+00:00")
    with pytest.raises(ValueError):
        storage.complete_pipeline(a, "done")
    with pytest.raises(UnknownPipelineError):
        storage.complete_pipeline(10_000, "completed")


def test_tenants_never_see_each_other(make_storage):
    a, b = make_storage("tenant-a"), make_storage("tenant-b")
    pid = a.create_pipeline("a-only")
    a.register_source(0, "loans", "gender", is_protected=True)
    a.store_nodes([node(1, pid), node(2, pid)])
    ids = a.get_fingerprint_node_map(pid)
    a.store_edges_resolved([(ids[1], ids[2], 0)])
    a.store_row_values([row(pid, 0)])
    a.store_results(pid, [("r0", "score", 2, 0.5, None)])

    assert b.list_pipelines() == [] and b.get_pipeline(pid) is None and b.list_sources() == []
    assert b.get_fingerprint_node_map(pid) == {} and b.get_nodes(pid) == [] and b.get_edges(pid) == []
    assert b.get_row_values(pid) == [] and b.count_row_values() == 0 and b.get_results(pid) == []
    # ... and cannot write into or change tenant-a's pipeline.
    for attempt in (
        lambda: b.store_nodes([node(3, pid)]),
        lambda: b.store_row_values([row(pid, 1)]),
        lambda: b.store_results(pid, []),
        lambda: b.store_edges(pid, [StoredEdge(1, 2, 1)]),
        lambda: b.complete_pipeline(pid, "failed"),
    ):
        with pytest.raises(UnknownPipelineError):
            attempt()
    assert b.store_edges_resolved([(ids[2], ids[1], 0)]) == 0
    with pytest.raises(ValueError, match="tenant"):
        b.create_pipeline(pipeline_name="x", tenant_id="tenant-a")

    a_view = a.get_pipeline(pid)
    assert (a_view["status"], a_view["node_count"], a_view["edge_count"]) == ("running", 2, 1)
    assert a.count_row_values(pid) == 1 and len(a.get_results(pid)) == 1 and len(a.list_sources()) == 1


# -- graph --------------------------------------------------------------------------


def test_nodes_are_unique_per_pipeline_and_fingerprint(storage):
    p1, p2 = storage.create_pipeline("p1"), storage.create_pipeline("p2")
    meta = {"fill": np.float64(0.5), "nan": float("nan"), "arr": np.arange(3), "tags": {"x"}}
    first = [
        node(0xFFFFFFFF, p1, operation="first", entity_hash=0x3FFFFFF, chain_hash=12, metadata=meta),
        node(0xFFFFFFFF, p1, operation="dup-in-same-call"),
        node(5, p1, pair_id=None, table_name=None, column_name=None, is_protected=True),
        node(5, p2),
    ]
    assert storage.store_nodes(first) == 3
    assert storage.store_nodes([node(5, p1, operation="later-dup"), node(6, p1)]) == 1
    m1, m2 = storage.get_fingerprint_node_map(p1), storage.get_fingerprint_node_map(p2)
    assert set(m1) == {0xFFFFFFFF, 5, 6} and set(m2) == {5} and m1[5] != m2[5]
    assert m1.get(123) is None and m1.get(np.uint32(5)) == m1[5]
    by_fp = {n["fingerprint"]: n for n in storage.get_nodes(p1)}
    top = by_fp[0xFFFFFFFF]
    assert top["operation"] == "first" and top["id"] == m1[0xFFFFFFFF]
    assert (top["entity_hash"], top["chain_hash"]) == (0x3FFFFFF, 12)
    assert top["metadata"] == {"fill": 0.5, "nan": "NaN", "arr": [0, 1, 2], "tags": ["x"]}
    assert by_fp[5]["operation"] == "ADD" and by_fp[5]["is_protected"] is True and by_fp[5]["pair_id"] is None
    with pytest.raises(ValueError, match="pipeline_id"):
        storage.store_nodes([node(9, None)])


def test_edges_resolved_and_by_fingerprint(storage):
    p1, p2 = storage.create_pipeline("p1"), storage.create_pipeline("p2")
    storage.store_nodes([node(fp, p1) for fp in (1, 2, 3)] + [node(1, p2)])
    m1, m2 = storage.get_fingerprint_node_map(p1), storage.get_fingerprint_node_map(p2)
    rows = [(m1[1], m1[3], 0), (m1[2], m1[3], 1), (m1[1], m1[3], 0)]
    assert storage.store_edges_resolved(rows) == 2
    assert storage.store_edges_resolved(rows) == 0  # idempotent
    assert storage.store_edges_resolved([(m2[1], m1[3], 2)]) == 0  # endpoints in two pipelines
    assert storage.store_edges(p1, [StoredEdge(3, 2, 0), StoredEdge(1, 3, 0), StoredEdge(99, 2, 0)]) == (2, 1)
    got = {(e["parent_fingerprint"], e["child_fingerprint"], e["input_position"]) for e in storage.get_edges(p1)}
    assert got == {(1, 3, 0), (2, 3, 1), (3, 2, 0)}
    assert storage.get_edges(p2) == [] and storage.get_pipeline(p1)["edge_count"] == 3


# -- values -------------------------------------------------------------------------


def test_row_values_round_trip_under_the_storage_tenant(storage):
    pid = storage.create_pipeline("p")
    rows = [row(pid, 0, value=None), row(pid, 1, value=-2.5), row(pid, 2, value=None, text="n/a\t\"x\"\n"),
            row(0, 3, tenant=None)]
    assert storage.store_row_values(rows) == 4
    got = storage.get_row_values(pid)
    assert got == [r._replace(tenant_id="tenant-a") for r in rows[:3]]
    assert storage.get_row_values(0) == [rows[3]._replace(tenant_id="tenant-a")]
    assert storage.get_row_values(pid, limit=1, offset=1) == [got[1]]
    assert storage.count_row_values(pid) == 3 and storage.count_row_values() == 4
    with pytest.raises(UnknownPipelineError):
        storage.store_row_values([row(pid + 100, 0)])


def test_results_round_trip(storage):
    pid = storage.create_pipeline("p")
    h = "ab" * 32
    assert storage.store_results(pid, []) == 0
    storage.store_results(pid, [("1", "score", 7, 0.25, h), (2, "score", np.uint32(8), np.float32(1.5), None),
                                ("3", "flag", 0, None, None)])
    assert storage.get_results(pid) == [("1", "score", 7, 0.25, h), ("2", "score", 8, 1.5, None),
                                        ("3", "flag", 0, None, None)]


def test_result_columns_store_as_their_rows(storage):
    from lumarq.utilities.persistence._columns import ResultColumns

    pid = storage.create_pipeline("p")
    n = 1203  # several multi-row statements and a remainder
    keys = [str(k) for k in range(n)]
    cols = ResultColumns(pid, keys, ["risk", "flag"], [list(range(n)), [2**32 - 1] * n],
                         [[k / 4 for k in range(n)], [None] * n], [("%064x" % k if k % 3 else None) for k in range(n)])
    assert storage.store_result_columns(pid, cols) == 2 * n
    assert storage.get_results(pid) == cols.to_records()
    assert storage.store_result_columns(pid, ResultColumns(pid, [], ["x"], [[]], [[]], [])) == 0


def test_sources_catalogue_latest_registration_wins(storage):
    storage.register_source(0, "loans", "gender", is_protected=True)
    storage.register_source(1, "loans", "amount", is_protected=False)
    storage.register_source(4, "loans", "gender", is_protected=False)
    got = {(s["table_name"], s["column_name"]): (s["pair_id"], s["is_protected"]) for s in storage.list_sources()}
    assert got == {("loans", "gender"): (4, False), ("loans", "amount"): (1, False)}


def test_memory_database_is_shared_with_the_writer_thread():
    storage = HostedStorage(api_url="sqlite:///:memory:", api_key="k", tenant_id="t")
    storage.connect()
    pid = storage.create_pipeline("p")
    writer = AsyncWriter(storage, WriterConfig(batch_size=10, flush_interval=0.05, queue_size=100))
    writer.start()
    readers_ok = []

    def read_while_writing():
        for _ in range(20):
            readers_ok.append(isinstance(storage.list_pipelines(), list))

    t = threading.Thread(target=read_while_writing)
    t.start()
    for i in range(200):
        writer.write_node(node(i, pid))
    writer.write_row_values([row(pid, i) for i in range(100)])
    assert writer.flush(timeout=10)
    t.join()
    writer.stop()
    assert storage.get_pipeline(pid)["node_count"] == 200 and storage.count_row_values(pid) == 100
    assert all(readers_ok) and len(readers_ok) == 20
    storage.disconnect()


def test_numbers_survive_as_exact_values(storage):
    pid = storage.create_pipeline("p")
    storage.store_row_values([row(pid, 2**40, fp=0xFFFFFFFF, value=math.pi)])
    (got,) = storage.get_row_values(pid)
    assert (got.row_index, got.fingerprint, got.value) == (2**40, 0xFFFFFFFF, math.pi)


def test_a_write_batch_is_all_or_nothing(storage):
    pid = storage.create_pipeline("p")
    with pytest.raises(UnknownPipelineError):
        storage.write_batch(
            sources=[(0, "loans", "gender", True)],
            nodes=[node(1, pid), node(2, pid)],
            edges=[(pid, [StoredEdge(1, 2, 0)])],
            row_values=[[row(pid, 0)], [row(pid + 99, 1)]],  # the last chunk names a foreign pipeline
        )
    assert storage.get_nodes(pid) == [] and storage.get_edges(pid) == []
    assert storage.count_row_values() == 0 and storage.list_sources() == []
    assert storage.write_batch(nodes=[node(1, pid), node(2, pid)], edges=[(pid, [StoredEdge(1, 2, 0)])],
                               row_values=[[row(pid, 0)]]) == {"edges_unresolved": 0}
    assert storage.get_pipeline(pid)["edge_count"] == 1 and storage.count_row_values(pid) == 1
