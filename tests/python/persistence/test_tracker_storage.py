"""DAGTracker persistence into real databases (SQLite and PostgreSQL): what a pipeline leaves
behind, the failure paths, the bulk writes and tenant separation."""
from __future__ import annotations

import contextlib
import hashlib
import logging
import socket

import numpy as np
import pandas as pd
import pytest

from lumarq.utilities.persistence import HostedStorage
from lumarq.utilities.vantor32 import OpCode
from lumarq.utilities.vantor32_dag import DAGTracker

KEY = "key-not-a-real-secret"


def build_pipeline(t):
    """Two sources (gender protected), two adds with one provenance, a neg of each.
    Returns {name: provenance}."""
    g, i = t.register("loans", "gender", True), t.register("loans", "income")
    pg, pi = t.encode({g}, 11, 0, True, 0), t.encode({i}, 22, 0, False, 0)
    sg, si = t.create_source_node("loans", "gender", pg), t.create_source_node("loans", "income", pi)
    p_add = t.combine(pg, pi, OpCode.ADD)
    a1, a2 = t.log_binary("add", sg, si, p_add), t.log_binary("add", sg, si, p_add)
    p_neg = t.update_chain(p_add, OpCode.NEG)
    t.log_unary("neg", a1, p_neg)
    t.log_unary("neg", a2, p_neg)
    return {"gender": pg, "income": pi, "add": p_add, "neg": p_neg}


class WritesFail:
    """The writer's store: its writes raise `error` while `failing()`; the tracker's own
    connection still works."""

    def __init__(self, store, error, failing=lambda: True):
        self._store, self._error, self._failing = store, error, failing

    def __getattr__(self, name):
        return getattr(self._store, name)

    def write_batch(self, **kwargs):
        if self._failing():
            raise self._error
        return self._store.write_batch(**kwargs)

    def write_columns(self, **kwargs):
        if self._failing():
            raise self._error
        return self._store.write_columns(**kwargs)


def reader(url, tenant):
    s = HostedStorage(api_url=url, api_key=None, tenant_id=tenant)
    s.connect()
    return s


@pytest.mark.parametrize("fail_block", [False, True])
def test_a_pipeline_leaves_its_deduplicated_graph_its_rows_and_its_status(db_url, fail_block):
    t = DAGTracker(tenant_id="acme", service_url=db_url, pipeline_name="credit")
    t.register("loans", "gender", True)
    t._api_key = KEY
    t.enable_persistence()  # the source registered before is announced to the writer
    fp = build_pipeline(t)
    pid = t._pipeline_id
    for i in range(5003):
        t.record_row_value(i, fp["neg"], "neg", -i * 0.5 if i != 7 else "n/a", "score")
    assert [r.row_index for r in t._value_buffer] == [5000, 5001, 5002]  # 5000 were handed over
    assert t.flush() is True and t._value_buffer == [] and t._nodes_persisted is True
    t.record_row_value(9000, fp["add"], "add", 1.0)
    assert t.flush() is True  # hands over the row; writes no DAG again
    assert (t._nodes_written, t._edges_written) == (4, 3)
    with pytest.raises(KeyError) if fail_block else contextlib.nullcontext():
        with t:
            if fail_block:
                raise KeyError("pipeline failed")
    assert (t._writer, t._storage, t._pipeline_id) == (None, None, None)

    s = reader(db_url, "acme")
    (p,) = s.list_pipelines()
    assert (p["id"], p["name"], p["status"]) == (pid, "credit", "failed" if fail_block else "completed")
    assert (p["node_count"], p["edge_count"]) == (4, 3)
    nodes = {n["fingerprint"]: n for n in s.get_nodes(pid)}
    assert set(nodes) == set(fp.values())
    gender = nodes[fp["gender"]]
    assert (gender["node_type"], gender["operation"], gender["table_name"], gender["column_name"],
            gender["pair_id"], gender["is_protected"]) == ("SOURCE", "loans.gender", "loans", "gender", 0, True)
    add = nodes[fp["add"]]
    info = t.decode_full(fp["add"])
    assert (add["node_type"], add["operation"], add["is_protected"], add["entity_hash"], add["chain_hash"]) \
        == ("BINARY", "add", True, info.entity, info.chain)
    assert (nodes[fp["income"]]["is_protected"], nodes[fp["neg"]]["node_type"]) == (False, "UNARY")
    edges = sorted((e["parent_fingerprint"], e["child_fingerprint"], e["input_position"]) for e in s.get_edges(pid))
    assert edges == sorted([(fp["gender"], fp["add"], 0), (fp["income"], fp["add"], 1), (fp["add"], fp["neg"], 0)])
    rows = s.get_row_values(pid)
    assert [r.row_index for r in rows] == list(range(5003)) + [9000]
    assert rows[3].value == -1.5 and (rows[7].value, rows[7].text_value) == (None, "n/a")
    assert {(r.tenant_id, r.fingerprint) for r in rows[:5003]} == {("acme", fp["neg"])}
    # income was registered after persistence was on: the flush sends it too (it was lost)
    assert sorted((x["table_name"], x["column_name"], x["is_protected"]) for x in s.list_sources()) \
        == [("loans", "gender", True), ("loans", "income", False)]
    s.disconnect()



@pytest.mark.parametrize("end", ["disable", "with"])
def test_rows_still_buffered_when_persistence_ends_are_stored(db_url, end):
    # disable_persistence completed the pipeline without the rows below a hand-over batch.
    t = DAGTracker(tenant_id="acme", service_url=db_url, pipeline_name="p")
    t._api_key = KEY
    t.enable_persistence()
    fp = build_pipeline(t)
    pid = t._pipeline_id
    for i in range(5003):
        t.record_row_value(i, fp["neg"], "neg", i * 0.5 if i % 2 else "t%d" % i, "score")
    assert len(t._value_buffer) == 3
    if end == "disable":
        t.disable_persistence()
    else:
        with t:
            pass
    s = reader(db_url, "acme")
    rows = s.get_row_values(pid)
    (p,) = s.list_pipelines()
    s.disconnect()
    assert p["status"] == "completed" and [r.row_index for r in rows] == list(range(5003))
    assert [(r.value, r.text_value) for r in rows[-3:]] == [(None, "t5000"), (2500.5, None), (None, "t5002")]



def test_a_node_the_store_refuses_is_dropped_alone_from_the_dag_write_of_flush(db_url):
    # One node PostgreSQL cannot hold (NUL in its metadata) made the whole graph write fail:
    # no node stored, nothing counted lost.
    t = DAGTracker(tenant_id="acme", pipeline_name="p")
    a = t.register("T", "a")
    word = t.encode({a}, 1, 0, False, 0)
    src = t.create_source_node("T", "a", word)
    words = []
    for i in range(6):
        word = t.update_chain(word, OpCode.NEG)
        t.log_unary("op%d" % i, src, word, {"x": "a\x00b" if i == 2 else "ok"})
        words.append(word)
    t._service_url, t._api_key = db_url, KEY
    t.enable_persistence()  # the nodes reach the store only through the DAG write
    pid = t._pipeline_id
    with t:
        pass
    s = reader(db_url, "acme")
    stored = {n["fingerprint"] for n in s.get_nodes(pid)}
    p = s.get_pipeline(pid)
    s.disconnect()
    refused = {words[2]} if db_url.startswith("postgresql") else set()
    assert stored == {t.encode({a}, 1, 0, False, 0), *words} - refused
    assert (p["status"], p["lost_records"], t._store_failures) == ("completed", len(refused), 0)


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


@pytest.mark.parametrize("url", [
    "postgresql://lumarq:pw-secret-123@127.0.0.1:%d/nothing" % free_port(),
    "sqlite:////nonexistent-lumarq-dir/sub/x.db",
    "ftp://example.org/x",
])
def test_a_store_that_cannot_be_opened_warns_and_the_tracker_works_in_memory(url):
    with pytest.warns(UserWarning) as caught:
        t = DAGTracker(api_key=KEY, tenant_id="acme", service_url=url)
    (w,) = caught
    text = str(w.message)
    assert text.startswith("Persistence initialization failed: ") and text.endswith("\nContinuing in memory-only mode.")
    assert "pw-secret-123" not in text and KEY not in text
    assert t._writer is None and t._pipeline_id is None and t._storage is not None
    build_pipeline(t)
    t.record_row_value(0, 1, "op", 2.0)
    assert t.flush() is True and len(t._value_buffer) == 1 and t.get_persistence_stats() is None
    t.__exit__(None, None, None)
    assert t._storage is None


def test_a_writer_whose_store_fails_logs_and_the_pipeline_goes_on(db_url, caplog, monkeypatch):
    monkeypatch.setenv("LUMARQ_RETRY_BUDGET", "0.5")  # the outage outlasts the retries
    t = DAGTracker(api_key=KEY, tenant_id="acme", service_url=db_url)

    t._writer._storage = WritesFail(t._storage, OSError("disk full"))
    with caplog.at_level(logging.WARNING, logger="lumarq"):
        build_pipeline(t)
        for i in range(10):
            t.record_row_value(i, 5, "op", float(i))
        assert t.flush(timeout=30.0) is True
    stats = t.get_persistence_stats()
    assert stats["row_values"]["failed"] == 10 and stats["nodes"]["failed"] == 6
    assert "disk full" in stats["last_error"] and (stats["nodes_written"], stats["edges_written"]) == (4, 3)
    failures = [r for r in caplog.records if r.name == "lumarq.utilities.persistence"]
    assert failures and all("disk full" in r.getMessage() for r in failures) and KEY not in caplog.text
    # the two sources registered after persistence was on are sent at the flush, and lost too
    # (the row-value columns beside the records are a transaction of their own, given up after);
    # the 6 nodes and 6 edges given up are in the store after the flush's DAG write: not lost
    assert stats["lost"] == 12 and "not stored: 6 nodes, 6 edges" in caplog.text
    assert stats["lost_by_pipeline"] == {t._pipeline_id: 12}
    assert "10 records were not stored since the last report (24 in all)" in caplog.text
    assert "2 sources" in caplog.text
    pid = t._pipeline_id
    t.__exit__(None, None, None)
    s = reader(db_url, "acme")
    assert s.count_row_values(pid) == 0 and s.get_pipeline(pid)["node_count"] == 4  # the bulk write went through
    s.disconnect()


@pytest.mark.parametrize("records", [False, True], ids=["columns", "records"])
@pytest.mark.parametrize("rows", [0, 7])
@pytest.mark.parametrize("service_db, through_service",
                         [("sqlite", False), ("postgresql", False), ("sqlite", True)],
                         indirect=["service_db"], ids=["sqlite", "postgresql", "service"])
def test_nodes_and_edges_given_up_in_an_outage_are_not_lost_once_the_dag_write_stores_them(
        request, monkeypatch, service_db, through_service, rows, records):
    # The writer gives up the nodes and edges sent as they were made; the store is back for the
    # flush, whose DAG write stores them all. Only the row values are missing: the counts, the
    # pipeline's stored losses and its status say so, and no more.
    import sqlalchemy

    monkeypatch.setenv("LUMARQ_RETRY_BUDGET", "0.3")
    url, key = service_db, KEY
    if through_service:
        svc = request.getfixturevalue("start_service")()
        url, key = svc.url + "/", svc.key
    t = DAGTracker(api_key=key, tenant_id="acme", service_url=url, pipeline_name="p")
    if records:
        t._nodes  # nodes held in dicts: the DAG write goes as records
    down = [True]
    t._writer._storage = WritesFail(t._writer._storage, ConnectionRefusedError("store down"),
                                    lambda: down[0])
    fp = build_pipeline(t)
    for i in range(rows):
        t.record_row_value(i, fp["neg"], "neg", float(i))
    t._hand_buffer_to_writer()
    t._writer.flush(timeout=30.0)
    assert t.get_persistence_stats()["lost"] == 12 + rows  # 6 nodes, 6 edges, the rows
    down[0] = False
    pid = t._pipeline_id
    with t:
        pass
    assert t._records_lost == rows and t._store_failures == 0 and vars(t) == {}
    engine = sqlalchemy.create_engine(service_db.replace("postgresql://", "postgresql+psycopg://"))
    with engine.connect() as c:
        stored = [c.execute(sqlalchemy.text("SELECT count(*) FROM lumarq_%s WHERE pipeline_id = :p" % table),
                            {"p": pid}).scalar() for table in ("nodes", "edges", "row_values")]
        lost, status = c.execute(sqlalchemy.text(
            "SELECT h.lost_records, p.status FROM lumarq_pipelines p LEFT JOIN lumarq_pipeline_health h "
            "ON h.pipeline_id = p.id WHERE p.id = :p"), {"p": pid}).one()
    engine.dispose()
    assert (stored, lost or 0, status) == ([4, 3, 0], rows, "completed")
    if through_service:
        shown = svc.handle.store.shown_status(svc.storage().get_pipeline(pid))["status"]
        assert shown == ("completed_with_losses" if rows else "completed")


def test_persist_to_storage_and_results_on_each_engine(make_storage):
    storage = make_storage("acme")
    t = DAGTracker(pipeline_name="offline")
    fp = build_pipeline(t)
    pid = t.persist_to_storage(storage)
    (p,) = storage.list_pipelines()
    assert (p["id"], p["name"], p["status"], p["node_count"], p["edge_count"]) == (pid, "offline", "completed", 4, 3)
    assert sorted((x["table_name"], x["column_name"], x["is_protected"]) for x in storage.list_sources()) == [
        ("loans", "gender", True), ("loans", "income", False)]
    assert {n["fingerprint"]: n["entity_hash"] for n in storage.get_nodes(pid)} == {v: None for v in fp.values()}

    df = pd.DataFrame({"income": [10, 20, 30], "name": ["a", "b", "c"]}, index=["r1", "r2", "r3"])

    class Output:
        _prov = np.array([fp["neg"]] * 3, np.uint32)
        values = np.array([0.5, 1.5, 2.5])

    DAGTracker.persist_results(storage, pid, df.index, {"score": Output()}, df)
    hashes = [hashlib.sha256(df.iloc[i].to_json().encode()).hexdigest() for i in range(3)]
    assert storage.get_results(pid) == [
        ("r1", "score", fp["neg"], 0.5, hashes[0]), ("r2", "score", fp["neg"], 1.5, hashes[1]),
        ("r3", "score", fp["neg"], 2.5, hashes[2])]


def test_two_tenants_in_one_database_never_see_each_others_rows(db_url):
    pids = {}
    for tenant, name in (("acme", "credit"), ("globex", "fraud")):
        with DAGTracker(api_key=KEY, tenant_id=tenant, service_url=db_url, pipeline_name=name) as t:
            build_pipeline(t)
            t.record_row_value(0, 1, "op", 1.0)
            pids[tenant] = t._pipeline_id
        DAGTracker.persist_results(reader(db_url, tenant), pids[tenant], ["k"],
                                   {"o": type("S", (), {"_prov": [1], "values": [2.0]})()})
    for tenant, other in (("acme", "globex"), ("globex", "acme")):
        s = reader(db_url, tenant)
        assert [p["id"] for p in s.list_pipelines()] == [pids[tenant]]
        assert s.get_nodes(pids[other]) == [] and s.get_edges(pids[other]) == []
        assert s.get_row_values(pids[other]) == [] and s.count_row_values() == 1
        assert s.get_results(pids[other]) == [] and len(s.get_results(pids[tenant])) == 1
        s.disconnect()


@pytest.mark.parametrize("way", ["containers", "dtype", "containers merge"])
def test_edges_into_evicted_inputs_reach_the_store(tmp_path, way):
    # A persisting tracker whose later nodes name inputs already evicted from memory (their
    # nodes were stored when made) stores the same edges as one that kept everything. A merge
    # node of the containers goes to the writer on its own, and is evicted before the flush.
    import lumarq
    from lumarq.utilities.vantor32_dag import wrap_dataframe_dag

    n = 3000
    df = pd.DataFrame({"a": np.arange(n, dtype=float), "b": np.arange(n, dtype=float) + 1,
                       "k": np.arange(n) % 5})
    right = pd.DataFrame({"k": np.arange(5), "w": np.arange(5.0)})
    stored = {}
    for max_nodes in (10**9, 2000):
        url = "sqlite:///%s/%d.db" % (tmp_path, max_nodes)
        with DAGTracker(api_key=KEY, tenant_id="acme", service_url=url, pipeline_name="p") as t:
            t._max_nodes = max_nodes
            d = lumarq.track(df, t, "x") if way == "dtype" else wrap_dataframe_dag(df, t, "x")
            s = d["a"] + d["b"]
            _ = s * d["a"]  # made after most of the adds were evicted
            if way == "containers merge":
                d["s"] = s
                m = d.merge(wrap_dataframe_dag(right, t, "r"), on="k")
                m["x"] = m["s"] * m["w"]  # evicts the merge nodes
            pid = t._pipeline_id
        r = reader(url, "acme")
        nodes = {x["fingerprint"]: x["operation"] for x in r.get_nodes(pid)}
        stored[max_nodes] = sorted((nodes[e["parent_fingerprint"]], nodes[e["child_fingerprint"]], e["input_position"])
                                   for e in r.get_edges(pid))
        r.disconnect()
    assert ("add", "mul", 0) in stored[10**9] and stored[2000] == stored[10**9]
    if way == "containers merge":
        assert ("add", "merge", 0) in stored[2000]


@pytest.mark.parametrize("way", ["containers", "dtype"])
def test_persistence_switched_off_and_on_stores_the_graph_its_later_nodes_name(db_url, way):
    # The pipeline enable_persistence starts again takes the whole graph at its first flush, so
    # the edges of nodes made since into nodes made before are stored, none left unresolved.
    import lumarq
    from lumarq.utilities.vantor32_dag import wrap_dataframe_dag

    df = pd.DataFrame({"a": np.arange(5.0), "b": np.arange(5.0) + 1})
    t = DAGTracker(api_key=KEY, tenant_id="acme", service_url=db_url, pipeline_name="p")
    d = lumarq.track(df, t, "x") if way == "dtype" else wrap_dataframe_dag(df, t, "x")
    s = d["a"] + d["b"]
    assert t.flush() is True
    t.disable_persistence()
    t.enable_persistence()
    pid = t._pipeline_id
    _ = s * d["a"]
    assert t.flush() is True
    edges = t.get_persistence_stats()["edges"]
    t.disable_persistence()
    r = reader(db_url, "acme")
    nodes = {x["fingerprint"]: x["operation"] for x in r.get_nodes(pid)}
    stored = {(nodes[e["parent_fingerprint"]], nodes[e["child_fingerprint"]]) for e in r.get_edges(pid)}
    r.disconnect()
    assert stored == {("x.a", "add"), ("x.b", "add"), ("add", "mul"), ("x.a", "mul")}
    assert edges["unresolved"] == 0 and edges["written"] == edges["queued"]


@pytest.mark.parametrize("before", ["in memory", "switched off", "unpickled", "text records"])
@pytest.mark.parametrize("way", ["containers", "dtype"])
def test_rows_recorded_without_a_pipeline_are_stored_with_the_one_switched_on(db_url, way, before):
    # Rows recorded while no pipeline was open (a tracker used in memory first, one switched
    # off, one unpickled in a worker process) went to the store under pipeline 0, which does
    # not exist: counted as written, yet no pipeline showed them.
    import pickle

    import lumarq
    from lumarq.utilities.vantor32_dag import wrap_dataframe_dag

    df = pd.DataFrame({"a": np.arange(5.0), "b": np.arange(5.0) + 1})
    # (unpickled: a copy of a persisting tracker, whose rows named its pipeline in another store)
    t = DAGTracker(pipeline_name="p")
    if before in ("switched off", "unpickled"):
        t._api_key, t._tenant_id, t._service_url = KEY, "acme", db_url
        t.enable_persistence()
        if before == "switched off":
            t.disable_persistence()
    d = lumarq.track(df, t, "x") if way == "dtype" else wrap_dataframe_dag(df, t, "x")
    s = d["a"] + d["b"]  # 10 source rows and 5 of the add
    if before == "text records":
        t.record_row_value(0, 1, "note", "text")
    if before == "unpickled":
        parent, (t, d) = t, pickle.loads(pickle.dumps((t, d)))
        parent._value_buffer.clear()  # the parent's own rows stay out of this store
        parent.disable_persistence()
    t._api_key, t._tenant_id, t._service_url = KEY, "acme", db_url
    t.enable_persistence()
    pid = t._pipeline_id
    _ = d["a"] * d["b"]
    assert t.flush() is True
    written = t.get_persistence_stats()["row_values"]["written"]
    t.disable_persistence()
    r = reader(db_url, "acme")
    counts = {p["id"]: r.count_row_values(p["id"]) for p in r.list_pipelines()}
    total = r.count_row_values()
    r.disconnect()
    expected = 20 + (before == "text records")
    assert counts[pid] == total == written == expected


@pytest.mark.parametrize("failures, budget", [(2, 30.0), (10**6, 0.3)],
                         ids=["outage-then-back", "outage-past-the-retry-budget"])
def test_the_dag_write_of_flush_retries_an_outage_and_fails_the_pipeline_when_it_gives_up(tmp_path, monkeypatch,
                                                                              failures, budget):
    import sqlite3

    monkeypatch.setenv("LUMARQ_RETRY_BUDGET", str(budget))
    url = "sqlite:///%s/late.db" % tmp_path
    t = DAGTracker(pipeline_name="late")
    build_pipeline(t)  # in memory first: the whole graph goes in one write at flush
    t._api_key, t._tenant_id, t._service_url = KEY, "acme", url
    t.enable_persistence()
    pid, real, calls = t._pipeline_id, t._storage.write_columns, []

    def locked(*args, **kwargs):
        calls.append(1)
        if len(calls) <= failures:
            raise sqlite3.OperationalError("database is locked")
        return real(*args, **kwargs)

    monkeypatch.setattr(t._storage, "write_columns", locked)
    with t:
        pass
    monkeypatch.undo()
    # The counters are the tracker's own: anything in its instance dict could shadow a method
    # and so takes every later operation off the native paths.
    assert t._store_failures == (failures >= 10**6) and vars(t) == {}
    r = reader(url, "acme")
    p = r.get_pipeline(pid)
    r.disconnect()
    if failures < 10**6:
        assert (p["node_count"], p["edge_count"], p["status"]) == (4, 3, "completed") and len(calls) == 3
    else:  # given up: nothing stored, and the pipeline does not claim otherwise
        assert (p["node_count"], p["status"]) == (0, "failed") and len(calls) > 1
