"""The provenance dtype through everyday pandas: values equal plain pandas, words follow rows.

Every frame carries a plain `_rid` column (the row's position in its source), which pandas moves
like any other column; each output row's words must then be the words of the source row its
`_rid` names (word 0 where pandas made the row up).
"""

from __future__ import annotations

import io
import operator
import pickle
import warnings
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pandas._testing as tm
import pytest

import lumarq
from lumarq import dtype as dtype_mod
from lumarq import _vantor32 as backend
from lumarq.utilities.vantor32_dag import DAGTracker, NodeType
from lumarq.utilities.vantor32 import (
    OpCode,
    ProvenanceTracker,
    audit,
    audit_series_diversity,
    column_risk_report,
    provenance_entropy,
    wrap_dataframe,
)

COLS = ["age", "income", "k", "name"]


def raw_frames():
    left = pd.DataFrame(
        {"age": [25.0, 40.0, np.nan, 61.0, 33.0, 40.0],
         "income": [1.5, 2.5, 3.0, np.nan, 5.0, 2.5],
         "k": [1, 2, 1, 3, 2, 4],
         "name": ["a", "b", None, "d", "e", "f"]},
        index=[f"r{i}" for i in range(6)])
    right = pd.DataFrame(
        {"age": [50.0, np.nan, 20.0, 35.0],
         "income": [0.5, 7.0, np.nan, 1.0],
         "k": [1, 2, 3, 5],
         "name": ["w", "x", "y", None]},
        index=[10, 11, 12, 13])
    return left, right


@pytest.fixture
def env():
    """Tracked tables L (string index, `age` protected) and R (integer index), their plain
    twins and the words of every source column, in `_rid` order (L rows, then R rows)."""
    t = ProvenanceTracker()
    left, right = raw_frames()
    tl = lumarq.track(left, t, "L", protected=["age"])
    tr = lumarq.track(right, t, "R")
    tl["_rid"] = np.arange(len(tl))
    tr["_rid"] = np.arange(len(tl), len(tl) + len(tr))
    src = {c: np.concatenate([tl[c].prov.words, tr[c].prov.words]) for c in COLS}
    return {"t": t, "L": tl, "R": tr, "pL": lumarq.untrack(tl), "pR": lumarq.untrack(tr),
            "src": src}


def expected_words(src, rid):
    rid = pd.Series(rid).to_numpy(dtype=float)
    missing = np.isnan(rid)
    return np.where(missing, 0, src[np.where(missing, 0, rid).astype(int)]).astype(np.uint32)


def assert_rows_follow(result, plain, src, columns=COLS, rid="_rid"):
    tm.assert_frame_equal(lumarq.untrack(result), plain)
    for c in columns:
        assert isinstance(result[c].dtype, lumarq.ProvenanceDtype), c
        np.testing.assert_array_equal(result[c].prov.words, expected_words(src[c], result[rid]),
                                      err_msg=c)


ROW_OPS = {
    "bool filter on a tracked mask": lambda d: d[d["income"] > 2],
    "loc mask and columns": lambda d: d.loc[d["age"].notna(), ["age", "k", "_rid", "name",
                                                              "income"]],
    "iloc reversed": lambda d: d.iloc[::-1],
    "take": lambda d: d.take([3, 0, 2, 0]),
    "sort_values": lambda d: d.sort_values("income"),
    "sort_values two keys, nan first": lambda d: d.sort_values(["k", "age"], ascending=False,
                                                              na_position="first"),
    "sort_index": lambda d: d.sort_index(ascending=False),
    "reindex with a missing label": lambda d: d.reindex(list(d.index[::-2]) + [d.index[0]]
                                                        ).reindex(list(d.index[:2]) + ["zz"]
                                                                  if isinstance(d.index[0], str)
                                                                  else list(d.index[:2]) + [99]),
    "align (missing rows)": lambda d: d.iloc[:2].align(d, join="right")[0],
    "head": lambda d: d.head(3),
    "tail": lambda d: d.tail(2),
    "sample": lambda d: d.sample(3, random_state=1),
    "drop": lambda d: d.drop(d.index[1]),
    "dropna": lambda d: d.dropna(subset=["age"]),
    "drop_duplicates": lambda d: d.drop_duplicates("k", keep="last"),
    "shift": lambda d: d.shift(2),
    "set_index / reset_index": lambda d: d.set_index("name").reset_index()[d.columns],
    "concat with itself": lambda d: pd.concat([d, d.iloc[::-1]]),
    # pandas 2.2 raised for numeric columns of the dtype; the new row comes from no row
    "Series grown by a label": lambda d: _grown(d),
    # pandas 3 recast the grown int column to plain float64: the kept rows' words were lost
    "Series grown by a missing value": lambda d: _grown(d, missing=True),
    # pandas 3 joined grown text with the float NaN as objects, then typed it as text again:
    # the kept rows' words were lost
    "text grown by a missing value": lambda d: _grown(d, missing=True, text=True),
    "row of missing values added by label": lambda d: _with_row(d, [
        None if c == "name" else np.nan for c in d.columns]),
}


def _with_row(d, row):
    d = d.copy()
    d.loc["zz" if isinstance(d.index[0], str) else 99] = row
    return d


def _grown(d, missing=False, text=False):
    new = "zz" if isinstance(d.index[0], str) else 99
    columns = {}
    for i, c in enumerate(d.columns):
        s = d[c].copy()
        (s.loc if i % 2 else s)[new] = np.nan if c == "_rid" or missing and (
            text or c != "name") else s.iloc[0]
        columns[c] = s
    return pd.DataFrame(columns)


@pytest.mark.parametrize("table", ["L", "R"])
@pytest.mark.parametrize("op", list(ROW_OPS), ids=list(ROW_OPS))
def test_rows_keep_their_words(env, op, table):
    fn = ROW_OPS[op]
    assert_rows_follow(fn(env[table]), fn(env["p" + table]), env["src"])


def test_concat_of_two_tables_gives_each_row_its_own_tables_pairs(env):
    result = pd.concat([env["L"], env["R"]])
    assert_rows_follow(result, pd.concat([env["pL"], env["pR"]]), env["src"])
    t = env["t"]
    tables = [t.explain_tables(int(w)) for w in result["income"].prov.words]
    assert tables == [["L"]] * 6 + [["R"]] * 4
    both = pd.concat([env["L"], env["R"]], axis=1, keys=["l", "r"])  # along columns
    assert both[("r", "age")].dtype == env["R"]["age"].dtype


# Subtypes that plain pandas concatenates as objects: the rows came back plain objects, so a
# protected column's rows read clean.
MIXED_PAIRS = {
    "flags and ints": ([True, False, True], [1, 2, 3]),
    "floats and text": ([1.5, np.nan, 2.5], ["a", None, "c"]),
    "nullable ints and text": (pd.array([1, None, 3], dtype="Int64"), ["x", "y", "z"]),
    "dates and durations": (pd.to_datetime(["2024-01-01", None, "2024-01-03"]),
                            pd.to_timedelta([1, 2, None], unit="D")),
    "dates with and without a zone": (
        pd.to_datetime(["2024-01-01", "2024-01-02", None]).tz_localize("UTC"),
        pd.to_datetime(["2024-02-01", None, "2024-02-03"])),
}
MIXED_CONCATS = {
    "series": lambda a, b: pd.concat([a["v"], b["v"]]),
    "series by keys": lambda a, b: pd.concat([a["v"], b["v"]], keys=["a", "b"]),
    "series, new labels": lambda a, b: pd.concat([a["v"], b["v"]], ignore_index=True),
    # the right frame lacks `w`: its rows there are made up (word 0, no node)
    "frames": lambda a, b: pd.concat([a, b]),
}


@pytest.mark.parametrize("tracker_cls", [ProvenanceTracker, DAGTracker])
@pytest.mark.parametrize("right_tracked", [True, False])
@pytest.mark.parametrize("form", list(MIXED_CONCATS))
@pytest.mark.parametrize("pair", list(MIXED_PAIRS))
def test_concat_of_subtypes_without_a_common_one_keeps_each_rows_word(pair, form, right_tracked,
                                                                      tracker_cls):
    if pair == "flags and ints" and form == "frames":
        pytest.skip("plain pandas gives int64 for flags and ints in a frame (documented), "
                    "objects in a Series")
    left, right = MIXED_PAIRS[pair]
    t = tracker_cls()
    pa = pd.DataFrame({"v": left, "w": [0.5, 1.5, 2.5]})
    pb = pd.DataFrame({"v": right}, index=[3, 4, 5])
    a = lumarq.track(pa, t, "A", protected=["v"])
    b = lumarq.track(pb, t, "B") if right_tracked else pb
    result = MIXED_CONCATS[form](a, b)
    tm.assert_equal(lumarq.untrack(result), MIXED_CONCATS[form](pa, pb))
    v = result if isinstance(result, pd.Series) else result["v"]
    assert v.dtype == lumarq.ProvenanceDtype(object)
    rows_b = b["v"].prov if right_tracked else None
    np.testing.assert_array_equal(v.prov.words, np.concatenate(
        [a["v"].prov.words, rows_b.words if rows_b else np.zeros(3, np.uint32)]))
    np.testing.assert_array_equal(v.prov.nodes, np.concatenate(
        [a["v"].prov.nodes, rows_b.nodes if rows_b else np.full(3, -1)]))
    assert v.prov.tainted.tolist() == [True] * 3 + [False] * 3
    if tracker_cls is DAGTracker:
        assert (v.prov.nodes[:3] >= 0).all()
    if form == "frames":
        np.testing.assert_array_equal(result["w"].prov.words, np.concatenate(
            [a["w"].prov.words, np.zeros(3, np.uint32)]))
        np.testing.assert_array_equal(result["w"].prov.nodes, np.concatenate(
            [a["w"].prov.nodes, np.full(3, -1)]))



MERGE_FORMS = {
    "on": lambda l, r, how: l.merge(r, on="k", how=how),
    # an inner or right merge kept the right key column as it was: the left index's words lost
    "left index, right column": lambda l, r, how: pd.merge(
        l.set_index("k", drop=False).rename(columns={"k": "kl"}), r, left_index=True,
        right_on="k", how=how),
    "left column, right index": lambda l, r, how: l.merge(
        r.set_index("k", drop=False).rename(columns={"k": "kr"}), left_on="k",
        right_index=True, how=how),
    "join on": lambda l, r, how: l.rename(columns=lambda c: c if c == "k" else c + "_x").join(
        r.set_index("k", drop=False).rename(columns=lambda c: "kr" if c == "k" else c + "_y"),
        on="k", how=how),
    "merge_ordered": lambda l, r, how: pd.merge_ordered(l, r, on="k", how=how),
}


@pytest.mark.parametrize("form", MERGE_FORMS)
@pytest.mark.parametrize("how", ["inner", "left", "right", "outer"])
def test_merge_gives_each_row_the_matched_rows_words(env, how, form):
    result = MERGE_FORMS[form](env["L"], env["R"], how)
    plain = MERGE_FORMS[form](env["pL"], env["pR"], how)
    # the integer key stays int64 (right and outer merges gave float64: pandas fills unmatched
    # extension keys with NaN before taking the other side's)
    tm.assert_frame_equal(lumarq.untrack(result), plain)
    src = env["src"]
    for c in ["age", "income", "name"]:
        np.testing.assert_array_equal(result[c + "_x"].prov.words,
                                      expected_words(src[c], result["_rid_x"]))
        np.testing.assert_array_equal(result[c + "_y"].prov.words,
                                      expected_words(src[c], result["_rid_y"]))
    # The key takes the left row's value where there is one, else the right row's: so do words.
    from_left = result["_rid_x"].notna().to_numpy()
    np.testing.assert_array_equal(result["k"].prov.words,
                                  np.where(from_left, expected_words(src["k"], result["_rid_x"]),
                                           expected_words(src["k"], result["_rid_y"])))
    if how == "left":  # an unmatched row's right-hand words are 0, its left-hand taint stays
        unmatched = result["_rid_y"].isna().to_numpy()
        assert unmatched.any()
        assert not result["income_y"].prov.words[unmatched].any()
        assert result["age_x"].prov.tainted[~np.isnan(result["_rid_x"].to_numpy())].all()


@pytest.mark.parametrize("how", ["inner", "right"])
def test_a_left_index_against_a_plain_right_key_gives_the_key_its_words(env, how):
    # pandas keeps the right key column as it was where no left row misses: it stayed plain,
    # though its matched values are the protected left index's (left and outer merges took them)
    def merged(left):
        return pd.merge(left.set_index("age", drop=False).rename(columns={"age": "a"}), right,
                        left_index=True, right_on="age", how=how)

    right = pd.DataFrame({"age": [40.0, 61.0, 99.0], "z": [1, 2, 3]})
    result = merged(env["L"])
    tm.assert_frame_equal(lumarq.untrack(result), merged(env["pL"]))
    np.testing.assert_array_equal(result["age"].prov.words,
                                  expected_words(env["src"]["age"], result["_rid"]))
    assert result["age"].prov.tainted[result["_rid"].notna().to_numpy()].all()


@pytest.mark.parametrize("how", ["inner", "left", "outer"])
def test_a_text_key_merged_with_a_plain_frame_keeps_its_words(env, how):
    # pandas 3 cast both keys to object when their dtypes differed: the key came back plain
    # (words lost, and not the `str` of plain pandas)
    right = pd.DataFrame({"name": ["a", "b", "zz"], "z": [1, 2, 3]})
    result = env["L"].merge(right, on="name", how=how)
    tm.assert_frame_equal(lumarq.untrack(result), env["pL"].merge(right, on="name", how=how))
    from_left = result["_rid"].notna().to_numpy()
    np.testing.assert_array_equal(result["name"].prov.words[from_left],
                                  expected_words(env["src"]["name"], result["_rid"])[from_left])


@pytest.mark.parametrize("right_tracked", [True, False], ids=["tracked right", "plain right"])
@pytest.mark.parametrize("how", [dict(on="k"), dict(on="k", by="name", tolerance=2),
                                 dict(left_on="k", right_on="kr", direction="nearest")],
                         ids=["on", "by with tolerance", "left_on/right_on"])
def test_merge_asof_gives_each_row_the_matched_rows_words(env, how, right_tracked):
    # merge_asof wants keys of one dtype: a tracked frame against a plain one raised.
    def frames(left, right):
        right = right.assign(name=["a", "b", "d", "e"]).sort_values("k")
        if "right_on" in how:
            right = right.rename(columns={"k": "kr"})
        return left.sort_values("k").astype({"k": "float64"}), right.astype(
            {how.get("right_on", "k"): "float64"})

    left, right = frames(env["L"], env["R"] if right_tracked else env["pR"])
    result = pd.merge_asof(left, right, **how)
    plain = pd.merge_asof(*frames(env["pL"], env["pR"]), **how)
    tm.assert_frame_equal(lumarq.untrack(result), plain)
    src = env["src"]
    for c in ["age", "income", "k"]:
        np.testing.assert_array_equal(result[c + "_x" if c != "k" else c].prov.words,
                                      expected_words(src[c], result["_rid_x"]), err_msg=c)
    if right_tracked:
        np.testing.assert_array_equal(result["income_y"].prov.words,
                                      expected_words(src["income"], result["_rid_y"]))
    else:
        assert not isinstance(result["income_y"].dtype, lumarq.ProvenanceDtype)


@pytest.mark.parametrize("op", ["iloc", "loc", "xs", "T", "T.T"])
def test_a_frames_rows_and_transpose_keep_each_cells_words(env, op):
    # pandas builds these from the cells' plain values: they came back without words or tracker
    cols = ["age", "income"]
    pick = {"iloc": lambda d: d.iloc[4], "loc": lambda d: d.loc["r2"], "xs": lambda d: d.xs("r0"),
            "T": lambda d: d.T, "T.T": lambda d: d.T.T}[op]
    tracked, plain = pick(env["L"][cols]), pick(env["pL"][cols])
    words = np.stack([env["L"][c].prov.words for c in cols], axis=1)  # rows x columns
    if isinstance(plain, pd.Series):
        tm.assert_series_equal(lumarq.untrack(tracked), plain, check_dtype=False)
        expected = words[env["L"].index.get_loc(plain.name)]
        np.testing.assert_array_equal(tracked.prov.words, expected)
        assert tracked.prov.tracker is env["t"]
        return
    tm.assert_frame_equal(lumarq.untrack(tracked), plain, check_dtype=False)
    got = np.stack([tracked.iloc[:, j].prov.words for j in range(tracked.shape[1])], axis=1)
    np.testing.assert_array_equal(got, words.T if op == "T" else words)


RESHAPES = {
    "stack": lambda d, w: d.stack(),
    "dot a vector": lambda d, w: d.dot(pd.Series([2.0, 0.5], index=d.columns)),
    "dot a frame": lambda d, w: d.dot(pd.DataFrame({"p": [1.0, 2.0], "q": [0.0, 3.0]},
                                                   index=d.columns)),
    "@ a tracked frame": lambda d, w: d @ w,
    "@ a partly tracked frame": lambda d, w: d @ w.assign(q=[3.0, 4.0]),
}


@pytest.mark.parametrize("op", list(RESHAPES))
def test_stack_and_matrix_products_keep_the_words_of_their_cells(env, op):
    # pandas 3 stacks, and pandas multiplies, through the cells' object values: every word came
    # back 0, so a product with a protected column read clean.
    cols = ["income", "age"]
    tracked, plain = env["L"][cols].astype(float), env["pL"][cols].astype(float)
    weights = pd.DataFrame({"p": [1.0, 2.0]}, index=cols)
    tracked_w = lumarq.track(weights, env["t"], "W")
    result = RESHAPES[op](tracked, tracked_w)
    tm.assert_equal(lumarq.untrack(result), RESHAPES[op](plain, weights))
    if op == "stack":
        rows = tracked.index.get_indexer(result.index.get_level_values(0))
        at = pd.Index(cols).get_indexer(result.index.get_level_values(1))
        words = np.stack([tracked[c].prov.words for c in cols], axis=1)
        np.testing.assert_array_equal(result.prov.words, words[rows, at])
        return
    rows = tracked.sum(axis=1).prov.words  # each row's cells combined, as a row sum does
    for j in range(1 if isinstance(result, pd.Series) else result.shape[1]):
        col = result if isinstance(result, pd.Series) else result.iloc[:, j]
        assert col.prov.tainted.all()
        if not op.startswith("@") or result.columns[j] == "q":  # q: a plain column of weights
            np.testing.assert_array_equal(col.prov.words, rows)
        else:  # the weights' sources join
            assert all(pair_ids(env["t"], w) > pair_ids(env["t"], r)
                       for w, r in zip(col.prov.words, rows))


MIXED_AXIS1 = {
    "T": lambda d: d.T,
    "cumsum(axis=1)": lambda d: d.cumsum(axis=1),
    "cummax(axis=1)": lambda d: d.cummax(axis=1),
    "quantile(axis=1)": lambda d: d.quantile(0.5, axis=1),
}


@pytest.mark.parametrize("op", list(MIXED_AXIS1))
def test_axis1_steps_over_mixed_subtypes_give_plain_pandas_types(env, op):
    # float and int columns of the dtype transposed to object cells: these came back object
    # where plain pandas gives float64 (and untracked, words lost).
    cols = ["k", "age", "income"]  # int64, then the protected float column
    result = MIXED_AXIS1[op](env["L"][cols])
    tm.assert_equal(lumarq.untrack(result), MIXED_AXIS1[op](env["pL"][cols]))
    if op == "quantile(axis=1)":
        return  # a reduction: plain values, as for one subtype
    for j in range(result.shape[1]):
        tainted = result.iloc[:, j].prov.tainted
        if op == "T":  # each cell keeps its own word
            np.testing.assert_array_equal(result.iloc[:, j].prov.words,
                                          [env["L"][c].prov.words[j] for c in cols])
        else:  # a row's running value reaches age from the second column on
            assert tainted.all() == (j >= 1) and tainted.any() == (j >= 1), j


def _row_frame(t, kind):
    """5,000 rows of one table's columns `a`, `b` and another's `x`, matched in another order,
    so rows combine words of several sources."""
    rng = np.random.default_rng(11)
    n = 5000
    left = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n)})
    left.iloc[::7, 1] = np.nan
    left.iloc[3, :] = np.nan
    right = pd.DataFrame({"x": rng.normal(size=n)})
    # other rows of R: of the same few sources as L's (rows repeat their words), or scattered
    order = rng.permutation(n) % 1200 if kind == "scattered" else \
        np.arange(n) % 256 + 256 * rng.integers(0, n // 256, n)
    right.iloc[order[3], 0] = 0.0  # row 3: NaN, NaN and 0
    if kind == "int":
        left, right = (left.fillna(0) * 10).astype(np.int64), (right * 10).astype(np.int64)
    elif kind == "flags":
        left, right = left.fillna(0) > 0, right > 0
    elif kind == "flags and ints":
        left, right = left.fillna(0) > 0, (right * 10).astype(np.int64)
    elif kind == "dates":
        left, right = (pd.Timestamp("2020-01-01") + (f * 1000).apply(pd.to_timedelta, unit="D")
                       for f in (left, right))
    elif kind == "text":
        left["b"] = "v" + left["b"].astype(str)
    tracked = pd.concat([lumarq.track(left, t, "L", protected=["a"]),
                         lumarq.track(right, t, "R").iloc[order].set_axis(range(n))], axis=1)
    plain = pd.concat([left, right.iloc[order].set_axis(range(n))], axis=1)
    return tracked, plain


ROW_REDUCTIONS = {  # (frame kind, reduction, arguments)
    "sum": ("float", "sum", {}), "sum, min_count": ("float", "sum", {"min_count": 3}),
    "sum of scattered rows": ("scattered", "sum", {}),
    "prod": ("float", "prod", {}), "mean, with NaN": ("float", "mean", {"skipna": False}),
    "median": ("float", "median", {}), "min": ("float", "min", {}), "max": ("float", "max", {}),
    "std, ddof": ("float", "std", {"ddof": 0}), "var": ("float", "var", {}),
    "sem": ("float", "sem", {}), "skew": ("float", "skew", {}),
    "any with NaN": ("float", "any", {"skipna": False}), "all": ("float", "all", {}),
    "int sum": ("int", "sum", {}), "int mean": ("int", "mean", {}),
    "flags any": ("flags", "any", {}), "flags all": ("flags", "all", {}),
    # no common type of the dtype: pandas went through the transpose's objects, words lost
    "flags and ints sum": ("flags and ints", "sum", {}),
    "flags and ints max": ("flags and ints", "max", {}),
    "dates median": ("dates", "median", {}), "dates max": ("dates", "max", {"skipna": False}),
    "dates sem": ("dates", "sem", {}),
    "numeric only": ("text", "sum", {"numeric_only": True}),
}


@pytest.mark.parametrize("tracker_cls", [ProvenanceTracker, DAGTracker])
@pytest.mark.parametrize("case", list(ROW_REDUCTIONS))
def test_row_reductions_give_plain_values_and_combine_each_rows_cells(case, tracker_cls):
    # Along rows pandas reduced the columns flattened into one array by row groups: a row at a
    # time in effect, and on pandas 2.2 `any(skipna=False)` read NaN as False and a median of
    # dates with NaT came out as garbage; a sem of dates gave durations where pandas raises.
    # Flags with ints came back as plain objects, without words.
    kind, name, kwargs = ROW_REDUCTIONS[case]
    t, t2 = tracker_cls(), tracker_cls()
    tracked, plain = _row_frame(t, kind)
    try:
        want = getattr(plain, name)(axis=1, **kwargs)
    except TypeError:
        with pytest.raises(TypeError):
            getattr(tracked, name)(axis=1, **kwargs)
        return
    result = getattr(tracked, name)(axis=1, **kwargs)
    tm.assert_series_equal(lumarq.untrack(result), want, rtol=1e-12)
    # Each row's word and node are those a group reduction gives over the row's cells, in
    # column order (a second tracker with the same history, so the ids match too; flags and
    # ints stack to plain objects, so only the row's sources are checked there).
    twin, _ = _row_frame(t2, kind)
    used = twin.select_dtypes("number") if kwargs.get("numeric_only") else twin
    n, k = used.shape
    by_group = None
    if kind != "flags and ints":
        cells = pd.concat([used.iloc[:, j] for j in range(k)], ignore_index=True)
        by_group = cells.groupby(np.tile(np.arange(n), k)).agg(
            "min" if kind == "dates" else name)
        np.testing.assert_array_equal(result.prov.words, by_group.prov.words)
    rows = np.stack([used.iloc[:, j].prov.words for j in range(k)], axis=1)
    for i in (0, 3, 4999):
        assert set(t.decode_full(int(result.prov.words[i])).pairs) == set().union(
            *(t.decode_full(int(w)).pairs for w in rows[i])), i
    if tracker_cls is DAGTracker:
        if by_group is not None:
            np.testing.assert_array_equal(result.prov.nodes, by_group.prov.nodes)
        cell_nodes = np.stack([used.iloc[:, j].prov.nodes for j in range(k)], axis=1)
        for i in (0, 4999):
            got = t.get_node(int(result.prov.nodes[i]))
            assert (got.node_type, got.operation) == (NodeType.AGGREGATE, name)
            assert got.inputs == list(dict.fromkeys(int(x) for x in cell_nodes[i]))


def pair_ids(t, word):
    return set(t.decode_full(int(word)).pairs)


@pytest.mark.parametrize("how", ["min", "max", "first", "last"])
def test_group_reductions_of_text_take_the_groups_words(env, how):
    # pandas reduces text group by group in Python and rebuilt plain values (pandas 3) or an
    # array without a tracker (pandas 2.2): the group's words were lost
    # (pandas 2.2 cannot order text with a missing value, tracked or not)
    d, plain = env["L"].dropna(subset=["name"]), env["pL"].dropna(subset=["name"])
    result = getattr(d.groupby("k")["name"], how)()
    tm.assert_series_equal(lumarq.untrack(result), getattr(plain.groupby("k")["name"], how)())
    numbers = getattr(d.groupby("k")["income"], how)()  # the same groups' words, as for numbers
    t = env["t"]
    for text_word, number_word in zip(result.prov.words, numbers.prov.words):
        assert t.explain_tables(int(text_word)) == t.explain_tables(int(number_word)) == ["L"]
        assert t.is_tainted(int(text_word)) == t.is_tainted(int(number_word))


@pytest.mark.parametrize("how", ["sum", "mean", "min", "max", "first", "last", "median",
                                 "std", "var"])
@pytest.mark.parametrize("by", ["k", ["k", "name"]])
def test_groupby_agg_unites_each_groups_pairs(env, how, by):
    d = pd.concat([env["L"], env["R"]])
    plain = pd.concat([env["pL"], env["pR"]])
    result = getattr(d.groupby(by)[["age", "income"]], how)()
    tm.assert_frame_equal(lumarq.untrack(result), getattr(plain.groupby(by)[["age", "income"]],
                                                          how)())
    t, src = env["t"], env["src"]
    groups = plain.groupby(by)["_rid"].apply(list)
    keys = [by] if isinstance(by, str) else by
    for c in ["age", "income"]:
        words = result[c].prov.words
        for g, w in zip(result.index, words):
            # the members' values, and per key the word of the group's key value (itself the
            # combination of that key's words over the members: one step deeper)
            values = [src[c][r] for r in groups.loc[g]]
            key_values = [src[k][r] for r in groups.loc[g] for k in keys]
            members = values + key_values
            expected = set().union(*(pair_ids(t, m) for m in members))
            assert pair_ids(t, w) == expected, (c, g)
            assert t.is_tainted(int(w)) == any(t.is_tainted(int(m)) for m in members)
            depths = [t.get_depth(int(m)) for m in values]
            depths += [max(t.get_depth(int(src[k][r])) for r in groups.loc[g]) + 1 for k in keys]
            assert t.get_depth(int(w)) == min(max(depths) + 1, 7)


def test_groupby_over_many_tables_reaches_the_dense_dictionary():
    # Seven source tables in one group: the union needs the tracker's dictionary of pair sets.
    t = ProvenanceTracker()
    parts = [lumarq.track(pd.DataFrame({"v": [float(i)], "g": [0]}), t, f"T{i}")
             for i in range(7)]
    d = pd.concat(parts, ignore_index=True)
    result = d.groupby("g")["v"].sum()
    assert result.iloc[0] == 21.0
    assert t.decode_full(int(result.prov.words[0])).mode == "DENSE"
    assert sorted(t.explain_tables(int(result.prov.words[0]))) == [f"T{i}" for i in range(7)]


@pytest.mark.parametrize("how", ["count", "size", "nunique", "idxmax", "value_counts",
                                 "frame_counts"])
def test_counts_derive_from_what_they_count_and_row_labels_are_plain(env, how):
    # Counts were plain int64, so a count by a protected key read as untracked. A group's count
    # takes what its sum takes (its rows' words and its key's), a size its key's alone.
    calls = {"value_counts": lambda d: d["k"].value_counts(normalize=True),
             "frame_counts": lambda d: d[["k", "age"]].value_counts(dropna=False)}
    call = calls.get(how, lambda d: getattr(d.groupby("k")["age"], how)())
    result = call(env["L"])
    tm.assert_series_equal(lumarq.untrack(result), call(env["pL"]), check_index_type=False)
    if how == "idxmax":  # row labels
        assert not isinstance(result.dtype, lumarq.ProvenanceDtype)
        return
    words = result.prov.words
    if how in ("count", "nunique"):
        np.testing.assert_array_equal(words, env["L"].groupby("k")["age"].sum().prov.words)
    elif how == "frame_counts":  # each count derives from both key columns
        for w in words:
            assert set(env["t"].explain_full(int(w))["pairs"]) == {("L", "k"), ("L", "age")}
    else:
        np.testing.assert_array_equal(words, result.index.array._words)
    assert env["t"].has_protected(int(words[0])) == (how in ("count", "nunique", "frame_counts"))


@pytest.mark.parametrize("dag", [False, True])
@pytest.mark.parametrize("protected", [["k"], ["age"]])
def test_counts_in_bins_take_what_counts_of_values_take(protected, dag):
    # value_counts with bins was plain int64: a count by a protected key (or of a protected
    # value) read untracked. With a bin per value, each count is the count of its value; an
    # empty bin (k=1's middle one of three) derives from its whole group.
    raw = pd.DataFrame({"k": [1, 2, 1, 2, 1, 2], "age": [20.0, 22.0, 40.0, 45.0, 20.0, 45.0]})
    seen = {}
    for bins in (None, [0, 30, 70], 3):
        t = DAGTracker() if dag else ProvenanceTracker()
        d = lumarq.track(raw, t, "T", protected=protected)
        out = d.groupby("k")["age"].value_counts(bins=bins)
        tm.assert_series_equal(lumarq.untrack(out),
                               raw.groupby("k")["age"].value_counts(bins=bins))
        assert out.prov.tainted.all()
        if bins == 3:
            assert (lumarq.untrack(out) == 0).any()
            continue
        out = out.sort_index()
        assert len(out) == 4
        seen[bins is None] = (out.prov.words.tolist(),
                              [t.get_node(int(n)).inputs for n in out.prov.nodes] if dag else [])
    assert seen[True] == seen[False]


@pytest.mark.parametrize("dag", [False, True])
@pytest.mark.parametrize("normalize", [False, True])
def test_a_series_counts_in_bins_take_what_counts_of_values_take(normalize, dag):
    # Series.value_counts(bins=) was plain int64. A bin of one value counts as that value; the
    # empty last bin (and a share's total) derives from the whole column.
    raw = pd.Series([20.0, 22.0, 40.0, 45.0, 20.0, 45.0, np.nan], name="age")
    t = DAGTracker() if dag else ProvenanceTracker()
    s = lumarq.track(raw.to_frame(), t, "T", protected=["age"])["age"]
    bins = [0, 21, 30, 42, 50, 100]
    out = s.value_counts(bins=bins, normalize=normalize)
    tm.assert_series_equal(lumarq.untrack(out), raw.value_counts(bins=bins, normalize=normalize))
    assert out.prov.tainted.all()
    by_value = s.value_counts()
    for interval, word, node in zip(out.index, out.prov.words, out.prov.nodes):
        held = [v for v in by_value.index if v in interval]
        if not held:
            assert word and (node >= 0) == dag
        elif not normalize:
            assert word == by_value.prov.words[list(by_value.index).index(held[0])]
        if dag and normalize:
            assert t.get_node(int(node)).operation == "div"


# Per row, results that are the row's key in other words: (call, the key columns, node name).
KEY_ROWS = {
    "ngroup": (lambda d: d.groupby("age").ngroup(), ["age"], "ngroup"),
    "ngroup of two keys, NA keys dropped": (lambda d: d.groupby(["name", "k"]).ngroup(),
                                            ["name", "k"], "ngroup"),
    "cumcount": (lambda d: d.groupby("age").cumcount(ascending=False), ["age"], "cumcount"),
    "frame duplicated": (lambda d: d.duplicated(subset=["age", "k"]), ["age", "k"],
                         "duplicated"),
    "Series duplicated": (lambda d: d["age"].duplicated(keep=False), ["age"], "duplicated"),
}


@pytest.mark.parametrize("dag", [False, True])
@pytest.mark.parametrize("case", list(KEY_ROWS))
def test_group_numbers_and_duplicate_flags_derive_from_their_keys(case, dag):
    # They were plain int64/bool: `groupby("age").ngroup()` carried age as an untracked code.
    t = DAGTracker() if dag else ProvenanceTracker()
    left, _ = raw_frames()
    d = lumarq.track(left, t, "L", protected=["age"])
    call, keys, op = KEY_ROWS[case]
    result = call(d)
    tm.assert_series_equal(lumarq.untrack(result), call(left))
    # (a row whose key is missing is in no group, NaN there, for its own key values)
    for i, w in enumerate(result.prov.words):
        assert set(t.explain_full(int(w))["pairs"]) == {("L", k) for k in keys}, i
    assert result.prov.tainted.tolist() == [("age" in keys)] * 6
    if dag:
        assert t.get_node(int(result.prov.nodes[0])).operation == op
    if case == "frame duplicated":  # drop_duplicates takes the flags without logging them
        before = len(t._nodes) if dag else 0
        tm.assert_frame_equal(lumarq.untrack(d.drop_duplicates(subset=["age", "k"])),
                              left.drop_duplicates(subset=["age", "k"]))
        assert (len(t._nodes) if dag else 0) == before


GROUP_FUNCTIONS = {  # each result column: (the column it aggregates, the groupby it matches)
    "a function": (lambda g: g["income"].agg(lambda x: x.max() - x.min()), "income"),
    "a numpy function": (lambda g: g["income"].aggregate(np.ptp), "income"),
    "a list with a function": (lambda g: g["income"].agg(["sum", lambda x: x.iloc[0]]),
                               "income"),
    "a frame's function": (lambda g: g[["income", "age"]].agg(lambda x: x.max()), None),
    "a dict with a function": (lambda g: g.agg({"income": "sum", "age": lambda x: x.mean()}),
                               None),
    "named with a function": (lambda g: g.agg(spread=("age", lambda x: x.max() - x.min())),
                              "age"),
    # pandas 2.2 cast the means back into the int column's dtype: 3.5 became 3
    "a mean of ints by a function": (lambda g: g["n"].agg(lambda x: x.mean()), "n"),
    "apply reducing a Series": (lambda g: g["income"].apply(lambda x: x.max() - x.min()),
                                "income"),
    "describe": (lambda g: g["income"].describe(), "income"),
    "describe of a frame": (lambda g: g[["income", "age"]].describe()[["age"]], "age"),
    # the function is handed both columns: each result derives from both
    "apply reducing a frame": (lambda g: g[["income", "age"]].apply(
        lambda f: f["income"].sum() - f["age"].min()), ["income", "age"]),
    "apply reducing a frame to rows": (lambda g: g[["income", "age"]].apply(
        lambda f: f.max() - f.min()), ["income", "age"]),
    # a value per group spread over its rows (they gave plain values): what transform("sum")
    # gives each member
    "transform to a scalar": (lambda g: g["income"].transform(lambda x: x.max()), "income"),
    "transform by len": (lambda g: g["age"].transform(len), "age"),
    "transform by a numpy function": (lambda g: g["income"].transform(np.nanmax), "income"),
    "a frame's transform": (lambda g: g[["income", "age"]].transform(lambda x: x.iloc[0]), None),
}


@pytest.mark.parametrize("dag", [False, True])
@pytest.mark.parametrize("case", list(GROUP_FUNCTIONS))
def test_group_aggregations_by_python_functions_take_what_a_sum_takes(case, dag):
    # They gave plain values: the largest income by a protected key read as untracked.
    t = DAGTracker() if dag else ProvenanceTracker()
    left = raw_frames()[0].drop(columns="name").assign(n=np.arange(1, 7))
    d = lumarq.track(left, t, "L", protected=["age"])
    call, source = GROUP_FUNCTIONS[case]
    result = call(d.groupby("k"))
    plain = call(left.groupby("k"))
    check = tm.assert_frame_equal if isinstance(plain, pd.DataFrame) else tm.assert_series_equal
    check(lumarq.untrack(result), plain, check_index_type=False)
    cols = [result] if isinstance(result, pd.Series) else [result[c] for c in result.columns]
    for col in cols:
        names = source if isinstance(source, list) else [source or col.name]
        per_member = len(col) == len(d) and col.index.equals(d.index)
        summed = [d.groupby("k")[c].transform("sum") if per_member else d.groupby("k")[c].sum()
                  for c in names]
        if len(names) == 1:
            np.testing.assert_array_equal(col.prov.words, summed[0].prov.words,
                                          err_msg=str(col.name))
        for w in col.prov.words:
            assert set(t.explain_full(int(w))["pairs"]) == {("L", c) for c in ["k", *names]}
        if dag:
            want = {i for x in summed for i in t.get_node(int(x.prov.nodes[0])).inputs}
            assert set(t.get_node(int(col.prov.nodes[0])).inputs) == want


@pytest.mark.parametrize("column,item", [("b", "All"), ("b", None), ("b", 7), ("x", 2.5),
                                         ("x", None), ("x", 7), ("s", 2.5), ("s", "z"),
                                         ("f", "All")])
def test_index_insert_gives_what_a_plain_index_gives(column, item):
    # An item the subtype cannot hold was cast into it: "All" became True in a bool index
    # (crosstab's margins), 2.5 became 2 in an int one, None became True.
    d = lumarq.track(pd.DataFrame({"b": [True, False, True], "x": [1, 2, 3], "f": [1.5, 2.5, 3.5],
                                   "s": ["a", "b", "c"]}), ProvenanceTracker(), "T")
    result = pd.Index(d[column]).insert(1, item)
    expected = pd.Index(lumarq.untrack(d[column])).insert(1, item)
    if isinstance(result.dtype, lumarq.ProvenanceDtype):
        result = pd.Index(lumarq.untrack(pd.Series(result)))
    tm.assert_index_equal(result, expected, exact=False)
    assert result.dtype == expected.dtype


@pytest.mark.parametrize("tracker_cls", [ProvenanceTracker, DAGTracker])
@pytest.mark.parametrize("how", [{}, {"normalize": "index"}, {"dropna": False}, {"margins": True}])
def test_crosstab_cells_derive_from_both_keys(tracker_cls, how):
    # A table of counts by a protected attribute came back plain.
    t = tracker_cls()
    left, _ = raw_frames()
    d = lumarq.track(left, t, "L", protected=["age"])
    call = lambda f: pd.crosstab([f["k"]], f["age"].fillna(0) > 40, **how)  # noqa: E731
    result = call(d)
    tm.assert_frame_equal(lumarq.untrack(result), call(left), check_index_type=False,
                          check_column_type=False)
    if how.get("margins"):  # totals over the table: plain, as documented
        assert not any(isinstance(dt, lumarq.ProvenanceDtype) for dt in result.dtypes)
        return
    for c in result.columns:
        for w in result[c].prov.words:
            assert set(t.explain_full(int(w))["pairs"]) == {("L", "k"), ("L", "age")}
    if tracker_cls is DAGTracker:
        graph = result.iloc[:, 0].prov.dag(0)
        assert {(n.table, n.column) for n in graph.protected_sources} == {("L", "age")}


PIVOT_MARGINS = {
    "a sum": {"values": "age", "aggfunc": "sum"},
    "values and functions": {"values": ["age", "income"], "aggfunc": ["sum", "mean"]},
    "every other column": {"aggfunc": "max"},
    "a dict of functions": {"values": ["age", "income"],
                            "aggfunc": {"age": "mean", "income": lambda x: x.max()}},
    "missing values kept": {"values": "age", "aggfunc": "sum", "dropna": False},
}


@pytest.mark.parametrize("dag", [False, True])
@pytest.mark.parametrize("case", list(PIVOT_MARGINS))
def test_pivot_table_margin_row_without_columns_takes_its_rows(case, dag):
    # The "All" row reduces each value column over every row pandas kept: it had word 0 (and no
    # node), so the total of a protected column read clean.
    t = DAGTracker() if dag else ProvenanceTracker()
    left = raw_frames()[0].drop(columns="name")
    d = lumarq.track(left, t, "L", protected=["age"])
    how = PIVOT_MARGINS[case]
    result = d.pivot_table(index="k", margins=True, **how)
    tm.assert_frame_equal(lumarq.untrack(result), left.pivot_table(index="k", margins=True, **how))
    values = how.get("values", COLS[:2])
    kept = ["k", *([values] if isinstance(values, str) else values)]
    used = d if how.get("dropna") is False else d.dropna(subset=kept)
    assert len(used) < len(d) or how.get("dropna") is False
    for label in result.columns:
        source = label[-1] if isinstance(label, tuple) else label
        total = used[source].groupby(np.zeros(len(used), dtype=int)).sum()
        col = result[label]
        assert col.prov.words[-1] == total.prov.words[0], label
        assert set(t.explain_full(int(col.prov.words[-1]))["pairs"]) == {("L", source)}
        if dag:
            assert t.get_node(int(col.prov.nodes[-1])).inputs == [int(d[source].prov.nodes[0])]


def _lookup(f):  # R's income by k, tracked when R is (k: 1, 2, 3, 5)
    return f["R"].set_index("k")["income"]


# Python functions per element or per row; each case names the source columns of its result's
# row i (they came back plain, so `income * sex.map({...})` read as untouched by sex).
MAPPED = {
    "map a function": (lambda f: f["L"]["age"].map(lambda v: v // 10), lambda i: {"age"}),
    "map a dict": (lambda f: f["L"]["name"].map({"a": 1, "b": 2, "d": 4}), lambda i: {"name"}),
    "map text, NA ignored": (lambda f: f["L"]["name"].map(str.upper, na_action="ignore"),
                             lambda i: {"name"}),
    "apply to bool": (lambda f: f["L"]["age"].apply(lambda v: v > 30), lambda i: {"age"}),
    "map a tracked Series": (lambda f: f["L"]["k"].map(_lookup(f)),
                             lambda i: {"k", "R.income"} if i != 5 else {"k"}),  # k=4: no match
    "frame map": (lambda f: f["L"][["age", "income"]].map(lambda v: v * 2), None),
    "apply per row": (lambda f: f["L"].apply(lambda r: r["age"] * r["income"], axis=1),
                      lambda i: set(COLS)),
    "apply per row, expanded": (lambda f: f["L"].apply(lambda r: [r["k"], r["age"]], axis=1,
                                                       result_type="expand"),
                                lambda i: set(COLS)),
    # each cell of a row the function returns was computed from the whole row (pandas 3 gave
    # them no words, pandas 2.2 each its own cell's)
    "apply per row, returning the row": (lambda f: f["L"][["age", "income", "k"]].apply(
        lambda r: r / r.sum(), axis=1), lambda i: {"age", "income", "k"}),
    "transform per row": (lambda f: f["L"][["age", "income", "k"]].transform(
        lambda r: r - r.mean(), axis=1), lambda i: {"age", "income", "k"}),
    # named reductions along rows were plain (pandas reduces the transpose's columns)
    "agg per row by name": (lambda f: f["L"][["age", "income", "k"]].agg("mean", axis=1),
                            lambda i: {"age", "income", "k"}),
    "agg per row by names": (lambda f: f["L"][["age", "income", "k"]].aggregate(
        ["sum", "max"], axis=1), lambda i: {"age", "income", "k"}),
    "quantile per row": (lambda f: f["L"][["age", "income", "k"]].quantile(0.5, axis=1),
                         lambda i: {"age", "income", "k"}),
    "quantiles per row": (lambda f: f["L"][["age", "income", "k"]].quantile([0.2, 0.9], axis=1),
                          lambda i: {"age", "income", "k"}),
    "apply giving a Series": (lambda f: f["L"]["age"].apply(lambda v: pd.Series([v, -v])),
                              lambda i: {"age"}),
    "map to lists (plain)": (lambda f: f["L"]["age"].map(lambda v: [v]), None),
    "rank per row": (lambda f: f["L"][["age", "income", "k"]].rank(axis=1),
                     lambda i: {"age", "income", "k"}),
    # age bands as bin numbers (categorical bands stay plain); edges found from the values make
    # every band depend on every row
    "cut to bin numbers": (lambda f: pd.cut(f["L"]["age"], [0, 30, 50, 100], labels=False),
                           lambda i: {"age"}),
    "cut by a count of bins (whole)": (lambda f: pd.cut(f["L"]["age"], 3, labels=False,
                                                        retbins=True)[0], lambda i: {"age"}),
    "qcut (whole)": (lambda f: pd.qcut(f["L"]["age"], 2, labels=False), lambda i: {"age"}),
}


@pytest.mark.parametrize("tracker_cls", [ProvenanceTracker, DAGTracker])
@pytest.mark.parametrize("case", list(MAPPED))
def test_python_functions_per_element_or_row_keep_their_rows_sources(case, tracker_cls):
    t = tracker_cls()
    left, right = raw_frames()
    f = {"L": lumarq.track(left, t, "L", protected=["age"]), "R": lumarq.track(right, t, "R")}
    call, sources = MAPPED[case]
    result = call(f)
    plain = call({"L": left, "R": right})
    check = tm.assert_frame_equal if isinstance(plain, pd.DataFrame) else tm.assert_series_equal
    check(lumarq.untrack(result), plain)
    cols = [result] if isinstance(result, pd.Series) else [result[c] for c in result.columns]
    if case == "map to lists (plain)":
        assert not isinstance(result.dtype, lumarq.ProvenanceDtype)
        return
    for col in cols:
        assert isinstance(col.dtype, lumarq.ProvenanceDtype), col.name
        for i, w in enumerate(col.prov.words):
            want = sources(i) if sources else {col.name}
            pairs = {("R", c[2:]) if c.startswith("R.") else ("L", c) for c in want}
            assert set(t.explain_full(int(w))["pairs"]) == pairs, (col.name, i)
            assert col.prov.tainted[i] == ("age" in want)
    if "(whole)" in case:
        assert len(set(result.prov.words)) == 1 and len(set(result.prov.nodes)) == 1
    if tracker_cls is DAGTracker:
        node = t.get_node(int(cols[0].prov.nodes[0]))
        assert node.operation == next(
            (op for op in ("rank", "qcut", "cut", "transform", "quantile") if op in case),
            {"agg per row by name": "mean", "agg per row by names": "sum"}.get(
                case, "apply" if "per row" in case else "map"))
        if case == "map a tracked Series":
            assert node.inputs == [int(f["L"]["k"].prov.nodes[0]),
                                   int(_lookup(f).prov.nodes[0])]
        elif "per row" in case:
            assert sorted(node.inputs) == sorted({int(f["L"][c].prov.nodes[0])
                                                  for c in sources(0)})
        else:
            assert node.inputs == [int(f["L"][cols[0].name if sources is None else
                                               next(iter(sources(0)))].prov.nodes[0])]


def test_groupby_transform_gives_every_member_its_groups_word(env):
    d, plain = env["L"], env["pL"]
    result = d.groupby("k")["income"].transform("sum")
    tm.assert_series_equal(lumarq.untrack(result), plain.groupby("k")["income"].transform("sum"))
    agg = d.groupby("k")["income"].sum()
    keys = plain["k"].to_numpy()
    expected = np.array([agg.prov.words[list(agg.index).index(k)] for k in keys], np.uint32)
    np.testing.assert_array_equal(result.prov.words, expected)


# pandas 2.2 deprecations raised inside lumarq's hooks: pandas points a warning at the first
# frame outside pandas, which was the hook's, so users never saw these (pandas 3 removed them).
DEPRECATED_IN_22 = {
    "frame fillna(method=)": lambda d: d.fillna(method="ffill"),
    "group pct_change": lambda d: d.groupby("k")["income"].pct_change(),
    "resample(kind=)": lambda d: d.set_axis(pd.date_range("2024", periods=6))["income"].resample(
        "D", kind="timestamp").sum(),
    "rolling(axis=)": lambda d: d[["income"]].rolling(2, axis=0).sum(),
    "interpolate(method='pad')": lambda d: d["income"].interpolate(method="pad"),
    "groupby apply on the keys": lambda d: d.groupby("k").apply(lambda g: g["income"].sum()),
    "replace downcasting text": lambda d: d["name"].replace({"a": 1, "b": 2, "d": 4, "e": 5,
                                                            "f": 6}),
}


@pytest.mark.skipif(int(pd.__version__.split(".")[0]) >= 3, reason="pandas 3 removed these")
@pytest.mark.parametrize("case", list(DEPRECATED_IN_22))
def test_pandas_warnings_through_the_hooks_point_at_the_caller(env, case):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        DEPRECATED_IN_22[case](env["L"])
    assert caught and {w.filename for w in caught} == {__file__}, [
        (w.filename, str(w.message)[:60]) for w in caught]


BINARY = [("add", OpCode.ADD), ("sub", OpCode.SUB), ("mul", OpCode.MUL),
          ("truediv", OpCode.DIV), ("gt", OpCode.CMP), ("eq", OpCode.CMP)]

# A plain column of one of pandas' own arrays against a tracked column (its plain twin's type in
# the second field): it gave untracked values (`plain_text + tracked_sex` read clean) or raised.
PANDAS_ARRAYS = {
    "string +": ("string", "name", operator.add),
    "string ==": ("string", "name", operator.eq),
    "Int64 *": ("Int64", "k", operator.mul),
    "Float64 +": ("Float64", "income", operator.add),
    "Float64 <": ("Float64", "income", operator.lt),
    "boolean &": ("boolean", "flag", operator.and_),
    "boolean |": ("boolean", "flag", operator.or_),
}


@pytest.mark.parametrize("side", ["plain left", "plain right"])
@pytest.mark.parametrize("case", list(PANDAS_ARRAYS))
def test_pandas_own_arrays_against_the_dtype_give_plain_values_and_keep_the_words(case, side):
    t = ProvenanceTracker()
    left, _ = raw_frames()
    left = left.assign(flag=left["k"] > 1)
    d = lumarq.track(left, t, "L", protected=True)
    kind, column, op = PANDAS_ARRAYS[case]
    other = left[column].astype(kind)
    call = (lambda c: op(other, c)) if side == "plain left" else (lambda c: op(c, other))
    result = call(d[column])
    tm.assert_series_equal(lumarq.untrack(result), call(left[column]))
    np.testing.assert_array_equal(result.prov.words, d[column].prov.words)


@pytest.mark.parametrize("name,code", BINARY)
@pytest.mark.parametrize("aligned", [True, False])
def test_binary_ops_combine_words_row_by_row_after_label_alignment(env, name, code, aligned):
    d, plain, t = env["L"], env["pL"], env["t"]
    a, b = d["income"], d["age"] if aligned else d["age"].iloc[::-1]
    pa, pb = plain["income"], plain["age"] if aligned else plain["age"].iloc[::-1]
    result = getattr(a, name)(b)
    tm.assert_series_equal(lumarq.untrack(result), getattr(pa, name)(pb))
    b_words = b.reindex(a.index).prov.words
    expected = backend.combine_batch(t._rust, a.prov.words, b_words, code)
    np.testing.assert_array_equal(result.prov.words, expected)
    assert result.prov.tainted.all()  # age is protected: every row derives from it


@pytest.mark.parametrize("op", [operator.and_, operator.or_, operator.xor])
def test_logical_ops_of_tracked_masks_match_pandas_and_combine(env, op):
    d, plain, t = env["L"], env["pL"], env["t"]
    a, b = d["income"] > 2, d["age"] > 30
    result = op(a, b)
    tm.assert_series_equal(lumarq.untrack(result), op(plain["income"] > 2, plain["age"] > 30))
    expected = backend.combine_batch(t._rust, a.prov.words, b.prov.words, OpCode.CMP)
    np.testing.assert_array_equal(result.prov.words, expected)
    assert result.prov.tainted.all()


UNARY = {
    "scalar operand keeps the word": (lambda s: s * 2, None),
    "reflected scalar": (lambda s: 10 - s, None),
    "negation": (lambda s: -s, OpCode.NEG),
    "abs": (lambda s: s.abs(), OpCode.MAP),
    "round": (lambda s: s.round(1), OpCode.MAP),
    "round to tens": (lambda s: s.round(-1), OpCode.MAP),
    "ufunc": (lambda s: np.log1p(s), OpCode.MAP),
    "astype between provenance dtypes": (lambda s: s.astype("prov[float32]"), None),
}


@pytest.mark.parametrize("op", list(UNARY), ids=list(UNARY))
def test_unary_steps(env, op):
    fn, code = UNARY[op]
    s, plain, t = env["L"]["age"], env["pL"]["age"], env["t"]
    result = fn(s)
    expected_values = fn(plain) if "astype" not in op else plain.astype("float32")
    tm.assert_series_equal(lumarq.untrack(result), expected_values)
    expected = s.prov.words if code is None else backend.update_chain_batch(t._rust,
                                                                           s.prov.words, code)
    np.testing.assert_array_equal(result.prov.words, expected)


def test_column_operations_keep_or_assign_words(env):
    d, src = env["L"].copy(), env["src"]
    age = src["age"][:6]
    renamed = d.rename(columns={"age": "years"})
    np.testing.assert_array_equal(renamed["years"].prov.words, age)
    d.insert(0, "age2", d["age"])
    np.testing.assert_array_equal(d["age2"].prov.words, age)
    assigned = d.assign(z=d["age"] * 2)
    np.testing.assert_array_equal(assigned["z"].prov.words, age)
    d["debt"] = d["income"]
    d["debt"] += d["age"]
    assert d["debt"].prov.tainted.all()
    d.loc[["r1", "r4"], "income"] = d.loc[["r1", "r4"], "age"]
    words = d["income"].prov.words
    np.testing.assert_array_equal(words[[1, 4]], age[[1, 4]])
    np.testing.assert_array_equal(words[[0, 2, 3, 5]], src["income"][[0, 2, 3, 5]])
    d.loc["r0", "income"] = 7.0  # an untracked value: the row keeps its word
    assert d["income"].prov.words[0] == src["income"][0]


def _old(d):
    return d["age"] > 35  # derived from the protected column


# name: (step, labels whose rows the condition chose, columns of the result that take it)
CONDITIONED = {
    "where": (lambda d: d["income"].where(_old(d), 0.0), "all"),
    "mask, a tracked other": (lambda d: d["income"].mask(_old(d), d["k"]), "all"),
    "callable": (lambda d: d["income"].where(lambda s: _old(d), -1.0), "all"),
    "reordered condition": (lambda d: d["income"].where(_old(d).iloc[::-1], 0.0), "all"),
    # rows the condition lacks are False to pandas: no word of it to take
    "shorter condition": (lambda d: d["income"].mask(_old(d).iloc[:3], 0.0), ["r0", "r1", "r2"]),
    "plain column": (lambda d: lumarq.untrack(d["income"]).where(_old(d), 0.0), "all"),
    "frame, frame condition": (lambda d: d[["income", "k"]].where(
        pd.concat([_old(d), _old(d)], axis=1).set_axis(["income", "k"], axis=1), 0), "all"),
    "frame, row condition": (lambda d: d[["income", "k"]].mask(_old(d), 0, axis=0), "all"),
    # pandas runs `df[cond]` as `df.where(cond)` from its own code
    "frame indexed by a frame condition": (lambda d: d[["income", "k"]][pd.concat(
        [_old(d), _old(d)], axis=1).set_axis(["income", "k"], axis=1)], "all"),
    "frame indexed by a callable": (lambda d: d[["income", "k"]][
        lambda f: pd.DataFrame({"k": _old(d), "income": _old(d)})], "all"),
    "frame, frame other": (lambda d: d[["income", "k"]].where(
        pd.concat([_old(d), _old(d)], axis=1).set_axis(["income", "k"], axis=1),
        d[["k", "income"]].set_axis(["income", "k"], axis=1)), "all"),
    # text joined with a tracked Series takes its words, as `+` does
    "str.cat with a protected text": (lambda d: d["name"].str.cat(
        [(d["age"] > 35).map({True: "old", False: "young"})], sep="-"), "all"),
    # membership in a protected column's values depends on all of them
    "isin tracked values": (lambda d: d["k"].isin(d["age"] // 20), "all"),
    "plain isin tracked values": (lambda d: lumarq.untrack(d["k"]).isin(d["age"] // 20), "all"),
    # pandas runs these conditions through `mask` from its own code
    "case_when": (lambda d: d["income"].case_when([(d["k"] > 3, 0.0), (lambda s: _old(d), 1.0)]),
                  "all"),
    "case_when of a plain column": (lambda d: lumarq.untrack(d["k"]).case_when(
        [(d["k"] > 3, 0), (_old(d), 1)]), "all"),
    # pandas makes a scalar replacement an array of the dtype with empty words: the rows it
    # chose lost the protected column's words, which `mask` keeps; a tracked replacement gives
    # its rows its own, as `mask` does
    "case_when of the protected column": (lambda d: d["age"].case_when(
        [(d["income"] > 2, 0.0)]), "all"),
    "case_when of it by a plain condition": (lambda d: d["age"].case_when(
        [(lumarq.untrack(d["income"]) > 2, 0)]), "all"),
    "case_when of it by plain values": (lambda d: d["age"].case_when(
        [(d["k"] > 1, lumarq.untrack(d["income"]))]), "all"),
    # a condition on fewer rows, which pandas aligns (it raised for a scalar replacement)
    "case_when by a shorter condition": (lambda d: d["income"].case_when(
        [(_old(d).iloc[:3], 0.0)]), ["r0", "r1", "r2"]),
    "case_when of text by a shorter condition": (lambda d: d["name"].case_when(
        [(_old(d).iloc[1:4], "z"), (d["k"].iloc[:2] > 1, "y")]), ["r1", "r2", "r3"]),
    "case_when of it, scalar and tracked": (lambda d: d["age"].case_when(
        [(d["income"] > 4, 0.0), (d["k"] > 1, d["income"])]), ["r0", "r2", "r4"]),
    # each value was compared with its bound (age is missing in r2: no clip there, because of
    # age's value)
    "clip by a protected bound": (lambda d: d["income"].clip(upper=d["age"] / 10), "all"),
    "frame clip by a protected bound": (lambda d: d[["income", "k"]].clip(
        lower=d["age"] / 20, axis=0), "all"),
    "clip by a shorter bound": (lambda d: d["income"].clip(upper=d["age"].iloc[:2]),
                                ["r0", "r1"]),
    # pandas clips through `where` with a condition of the column itself: no step more, so
    # without a graph the words stay the column's own
    "clip": (lambda d: d["income"].clip(2.0, 4.0), []),
    # A plain column made first, then filled from age in the rows a condition of income
    # chose: pandas 3 raised for the NaN age brings in (r2), the written rows read clean of
    # age, and pandas 2.2 made an int column float where plain pandas keeps it int.
    "float column filled by a condition": (lambda d: _filled(d, 0.0, d["income"] > 2, d["age"]),
                                           ["r1", "r2", "r4", "r5"]),
    "int column filled by a condition": (lambda d: _filled(d, 0, d["income"] > 2, d["age"]),
                                         ["r1", "r2", "r4", "r5"]),
    "int column filled with whole floats": (lambda d: _filled(
        d, 0, d["income"] > 2, d["age"].fillna(0)), ["r1", "r2", "r4", "r5"]),
    "column filled by labels": (lambda d: _filled(d, np.nan, ["r1", "r2"], d["age"]),
                                ["r1", "r2"]),
    "column filled by positions": (lambda d: _filled(
        d, 0, [1, 2], d["age"].array[1:3], by_position=True), ["r1", "r2"]),
    # values the subtype cannot hold: objects, as plain pandas gives (they raised, and on
    # pandas 2.2 dates written into objects became integers)
    "text where a number": (lambda d: d["name"].where(_old(d), 0), "all"),
    "durations where a text": (lambda d: (d["k"] * pd.Timedelta("1D")).mask(_old(d), "n/a"), "all"),
    "text where tracked durations": (lambda d: d["name"].where(
        _old(d), d["k"] * pd.Timedelta("1D")), "all"),
    "ages filled with a text": (lambda d: d["age"].fillna("unknown"), "all"),
    "ages filled with a flag": (lambda d: d["age"].fillna(True), "all"),
}


def _filled(d, start, rows, value, by_position=False):
    d = d.copy()
    d["r"] = start
    (d.iloc if by_position else d.loc)[rows, d.columns.get_loc("r") if by_position else "r"] = \
        value
    return d[["r"]]


@pytest.mark.parametrize("tracker_cls", [ProvenanceTracker, DAGTracker])
@pytest.mark.parametrize("name", CONDITIONED)
def test_a_value_chosen_by_a_protected_condition_derives_from_it(name, tracker_cls):
    """`income.where(age > 35, 0)` chose every value by age, yet read as untouched by it."""
    step, chosen = CONDITIONED[name]
    left, _ = raw_frames()
    t = tracker_cls()
    d = lumarq.track(left, t, "L", protected=["age"])
    out, plain = step(d), step(left)
    if isinstance(plain, pd.Series):
        out, plain = out.to_frame(), plain.to_frame()
    tm.assert_frame_equal(lumarq.untrack(out), plain)
    chosen = list(d.index) if chosen == "all" else chosen
    for c in out.columns:
        col = out[c]
        assert isinstance(col.dtype, lumarq.ProvenanceDtype), c
        for i, label in enumerate(out.index):
            row = col.prov.explain(i)
            assert (("L", "age") in row["pairs"]) == (label in chosen), (c, label)
            assert row["taint"] == (label in chosen), (c, label)
            if tracker_cls is DAGTracker and label in chosen:
                assert "L.age" in {n.operation for n in col.prov.dag(i).nodes.values()}
    if name == "clip" and tracker_cls is ProvenanceTracker:
        np.testing.assert_array_equal(out["income"].prov.words, d["income"].prov.words)


def test_where_fillna_and_combine_first_take_the_chosen_operands_words(env):
    d, plain, src, t = env["L"], env["pL"], env["src"], env["t"]
    cond = d["income"] > 2
    result = d["income"].where(cond, d["age"])
    tm.assert_series_equal(lumarq.untrack(result), plain["income"].where(plain["income"] > 2,
                                                                         plain["age"]))
    chosen = np.where(plain["income"] > 2, src["income"][:6], src["age"][:6])
    # Each row takes the chosen operand's word and the condition's; so does the accessor.
    counted = d["income"].prov.where(cond, d["age"])
    tm.assert_series_equal(lumarq.untrack(counted), lumarq.untrack(result))
    for got in (result, counted):
        np.testing.assert_array_equal(
            got.prov.words, backend.combine_batch(t._rust, chosen, cond.prov.words, OpCode.FILL))
    filled = d["income"].fillna(d["age"])
    tm.assert_series_equal(lumarq.untrack(filled), plain["income"].fillna(plain["age"]))
    # a filled row was filled because its own value was missing there: it keeps its word too
    missing = plain["income"].isna().to_numpy()
    both = backend.combine_batch(t._rust, src["age"][:6], src["income"][:6], OpCode.FILL)
    np.testing.assert_array_equal(filled.prov.words, np.where(missing, both, src["income"][:6]))
    combined = d["age"].combine_first(d["income"])
    tm.assert_series_equal(lumarq.untrack(combined), plain["age"].combine_first(plain["income"]))
    gap = plain["age"].isna().to_numpy()
    both = backend.combine_batch(t._rust, src["income"][:6], src["age"][:6], OpCode.FILL)
    np.testing.assert_array_equal(combined.prov.words, np.where(gap, both, src["age"][:6]))


def test_rolling_through_the_accessor(env):
    s, plain, t = env["L"]["income"], env["pL"]["income"], env["t"]
    result = s.prov.rolling(2).sum()
    tm.assert_series_equal(lumarq.untrack(result), plain.rolling(2).sum())
    for i, w in enumerate(result.prov.words):
        members = range(max(0, i - 1), i + 1)
        assert pair_ids(t, w) == set().union(*(pair_ids(t, s.prov.words[j]) for j in members))
    with pytest.raises(ValueError, match="positive integer"):
        s.prov.rolling(0)


def _r3(d):
    return d["income"].where(d.index != "r3", d["age"])


# Each case: (step on a Series, the same windows over a plain Series: count of rows, grouped by
# the key k or not). Row r3 of the stepped Series comes from `age` (protected).
WINDOW_STEPS = {
    "rolling mean": (lambda s: s.rolling(2).mean(), lambda s: s.rolling(2, min_periods=0).sum()),
    "centred rolling sum": (lambda s: s.rolling(3, center=True, min_periods=1).sum(),
                            lambda s: s.rolling(3, center=True, min_periods=0).sum()),
    "rolling with a step": (lambda s: s.rolling(2, step=2).max(),
                            lambda s: s.rolling(2, step=2, min_periods=0).sum()),
    "weighted rolling": (lambda s: s.rolling(2, win_type="boxcar").mean(),
                         lambda s: s.rolling(2, min_periods=0).sum()),
    "rolling apply": (lambda s: s.rolling(3).apply(np.nanmax, raw=True),
                      lambda s: s.rolling(3, min_periods=0).sum()),
    "expanding count": (lambda s: s.expanding().count(), lambda s: s.expanding(0).sum()),
    "ewm mean": (lambda s: s.ewm(span=2).mean(), lambda s: s.cumsum()),
    "rank": (lambda s: s.rank(), lambda s: pd.Series(s.sum(), index=s.index)),
    "group rolling": (lambda s, k: s.groupby(k).rolling(2).sum(),
                      lambda s, k: s.groupby(k).rolling(2, min_periods=0).sum()),
    "group ewm": (lambda s, k: s.groupby(k).ewm(alpha=0.5).mean(),
                  lambda s, k: s.groupby(k).expanding(0).sum()),
    "group cumsum": (lambda s, k: s.groupby(k).cumsum(), lambda s, k: s.groupby(k).cumsum()),
    "group cummax": (lambda s, k: s.groupby(k).cummax(), lambda s, k: s.groupby(k).cumsum()),
    "group rank": (lambda s, k: s.groupby(k).rank(),
                   lambda s, k: s.groupby(k).transform("sum")),
}


@pytest.mark.parametrize("case", list(WINDOW_STEPS))
def test_windows_and_group_transforms_carry_their_windows_words(env, case):
    # pandas computes these from plain floats: the results were plain, so a rolling mean of a
    # protected column read as derived from nothing.
    step, count = WINDOW_STEPS[case]
    d, plain, t = env["L"], env["pL"], env["t"]
    grouped = step.__code__.co_argcount == 2
    args, plain_args = ((d["k"],), (plain["k"],)) if grouped else ((), ())
    result = step(_r3(d), *args)
    tm.assert_series_equal(lumarq.untrack(result), step(_r3(plain), *plain_args))
    # Which rows each window covered: pandas' own windows over a count of rows and of r3.
    ones = pd.Series(1.0, index=plain.index)
    rows = count(ones, *plain_args).to_numpy()
    age_rows = count(ones.where(plain.index == "r3", 0.0), *plain_args).to_numpy()
    income, age, k = (pair_ids(t, d[c].prov.words[0]) for c in ("income", "age", "k"))
    for i, w in enumerate(result.prov.words):
        want = (income if rows[i] > age_rows[i] else set()) | (age if age_rows[i] else set())
        if rows[i] and grouped:
            want |= k
        assert pair_ids(t, w) == want, (i, rows[i], age_rows[i])
        assert t.has_protected(int(w)) == bool(age_rows[i]), i


def test_frame_windows_keep_each_columns_words(env):
    d, plain = env["L"], env["pL"]
    for step in (lambda f: f[["age", "income"]].rolling(2).sum(),
                 lambda f: f[["age", "income", "name"]].rank(pct=True),
                 lambda f: f.groupby("k")[["age", "income"]].expanding().mean(),
                 lambda f: f[["age", "income"]].ewm(span=3).mean()):
        result = step(d)
        tm.assert_frame_equal(lumarq.untrack(result), step(plain))
        for c in ("age", "income"):
            assert all(d[c].prov.tracker.has_protected(int(w)) == (c == "age")
                       for w in result[c].prov.words)


@pytest.mark.parametrize("step,rows", [
    (lambda g: g["age"].quantile(0.5), 1), (lambda g: g["age"].quantile([0.2, 0.8]), 2),
    (lambda g: g[["age", "income"]].quantile(0.5), 1), (lambda g: g["age"].ohlc(), 1),
    (lambda g: g[["age", "income"]].ohlc(), 1)])
@pytest.mark.parametrize("dag", [False, True])
def test_group_quantiles_and_ohlc_take_the_groups_words_and_nodes(env, step, rows, dag):
    # pandas computes these from plain values: they came back plain.
    d, plain = env["L"], env["pL"]
    if dag:
        d = lumarq.track(plain.drop(columns="_rid"), DAGTracker(), "L", protected=["age"])
    result = step(d.groupby("k"))
    tm.assert_equal(lumarq.untrack(result), step(plain.groupby("k")))
    columns = [result] if isinstance(result, pd.Series) else [
        result.iloc[:, i] for i in range(result.shape[1])]
    for col in columns:
        # Its source column: the Series' own, the frame column, or (ohlc of age) age.
        c = col.name[0] if isinstance(col.name, tuple) else (
            col.name if col.name in ("age", "income") else "age")
        summed = d.groupby("k")[c].sum()
        np.testing.assert_array_equal(col.prov.words, np.repeat(summed.prov.words, rows))
        if dag:  # one aggregation node per group, its inputs the group's rows' nodes
            nodes = col.prov.nodes
            assert (nodes >= 0).all()
            for g, node in zip(np.repeat(summed.index, rows), nodes):
                member = d[c].prov.nodes[(plain["k"] == g).to_numpy()]
                assert set(member) <= set(d[c].prov.tracker.get_node(int(node)).inputs)


@pytest.mark.parametrize("values", [
    pd.array([1, None, 3, 4, 5, 6], dtype="Int64"), pd.array([1.5, None, 2, 3, 4, 5], "Float64"),
    pd.date_range("2024-01-01", periods=6), pd.date_range("2024-01-01", periods=6, tz="UTC"),
    pd.to_timedelta([1, 2, 3, 4, 5, 6], unit="h")], ids=["Int64", "Float64", "dates", "tz", "td"])
def test_group_quantiles_keep_the_type_of_the_values(values):
    # nullable values gave float64 and dates raised: pandas asks the array, which answers
    # from its values as pandas' own arrays do
    plain = pd.DataFrame({"v": values, "k": ["a", "b", "a", "b", "a", "b"]})
    d = lumarq.track(plain, DAGTracker(), "L", protected=["k"])
    for q in (0.5, [0.25, 0.75]):
        result = d.groupby("k")["v"].quantile(q, interpolation="lower")
        tm.assert_series_equal(lumarq.untrack(result), plain.groupby("k")["v"].quantile(
            q, interpolation="lower"))
        assert result.prov.tainted.all() and (result.prov.nodes >= 0).all()


@pytest.mark.parametrize("grouped", [False, True], ids=["frame", "per group"])
@pytest.mark.parametrize("how", ["corr", "cov"])
def test_correlation_cells_take_both_columns_words(env, how, grouped):
    # The matrix came back plain, so a correlation with a protected column read as underived;
    # per group, the cells missed the key (a covariance by a protected key read clean of it).
    d, plain, t = env["L"], env["pL"], env["t"]
    by = d["age"].notna()  # a protected key
    cols = ["income", "k"] if grouped else ["age", "income", "k"]

    def step(f, key):
        return getattr(f.groupby(key)[cols] if grouped else f[cols], how)()

    result = step(d, by)
    tm.assert_frame_equal(lumarq.untrack(result), step(plain, lumarq.untrack(by)))
    pairs = {c: pair_ids(t, d[c].prov.words[0]) for c in cols}
    key = pair_ids(t, by.prov.words[0]) if grouped else set()
    for j in cols:
        for i, w in zip(result.index, result[j].prov.words):
            i = i[-1] if grouped else i
            assert pair_ids(t, w) == pairs[i] | pairs[j] | key, (i, j)
            assert t.has_protected(int(w)) == (grouped or "age" in (i, j)), (i, j)


TIME_STEPS = {
    "resample an index": lambda d: d.set_index("when").resample("D")[["age", "income"]].sum(),
    "resample on a column": lambda d: d.resample("D", on="when")[["age", "income"]].max(),
    "resample a Series": lambda d: d.set_index("when")["age"].resample("2D").mean(),
    "time window": lambda d: d.set_index("when")["age"].rolling("1D").sum(),
    "time window on a column": lambda d: d.rolling("1D", on="when")[["age", "income"]].sum(),
    "group time window": lambda d: d.groupby("k").rolling("2D", on="when")[["age", "income"]].sum(),
    "Grouper on a column": lambda d: d.groupby(pd.Grouper(key="when", freq="D"))[["age", "income"]].sum(),
    "Grouper on the index": lambda d: d.set_index("when").groupby(pd.Grouper(freq="2D"))["age"].mean(),
    "resample per group": lambda d: d.set_index("when").groupby("k")[["age", "income"]].resample("D").mean(),
    "resample per group on a column": lambda d: d.groupby("k")[["when", "age", "income"]].resample(
        "2D", on="when").max(),
    "a day of the index": lambda d: d.set_index("when").loc["2024-01-02", ["age", "income"]],
    "a slice of dates": lambda d: d.set_index("when")["age"]["2024-01-01 12:00":"2024-01-02"],
    "a month of a Series": lambda d: d.set_index("when")["age"].loc["2024-01"],
    "a list of dates": lambda d: d.set_index("when").loc[["2024-01-02", "2024-01-01 12:00"], ["age", "income"]],
    "a list of dates of a Series": lambda d: d.set_index("when")["age"][["2024-01-02"]],
    # these raised TypeError, and truncate compared the dates with its bounds as text
    "between_time": lambda d: d.set_index("when")[["age", "income"]].between_time("06:00", "13:00"),
    "at_time": lambda d: d.set_index("when")["age"].at_time("12:00"),
    "truncate": lambda d: d.set_index("when")[["age", "income"]].truncate(after="2024-01-02 06:00"),
    "asfreq": lambda d: d.set_index("when")[["age", "income"]].asfreq("6h"),
    "tz_localize": lambda d: d.set_index("when")["age"].tz_localize("UTC"),
    "shift by a frequency": lambda d: d.set_index("when")[["age", "income"]].shift(1, freq="h"),
    "to_period": lambda d: d.set_index("when")["age"].to_period("D"),
    "interpolate by time": lambda d: d.set_index("when")[["age", "income"]].interpolate("time"),
}


@pytest.mark.parametrize("case", list(TIME_STEPS))
def test_dates_of_the_dtype_resample_and_bound_time_windows(env, case):
    # A tracked date index or `on` column is no DatetimeIndex: these raised TypeError.
    d, plain = env["L"], env["pL"]
    when = pd.date_range("2024-01-01", periods=len(plain), freq="12h")
    d = d.assign(when=lumarq.track(pd.DataFrame({"when": when}, index=d.index), d["age"].prov.tracker, "T")["when"])
    result = TIME_STEPS[case](d)
    expected = TIME_STEPS[case](plain.assign(when=when))
    tm.assert_equal(lumarq.untrack(result), expected)
    age = result if isinstance(result, pd.Series) else result["age"]
    t = env["t"]
    rows = age.notna().to_numpy()  # a bin or window with age's values derives from age
    assert all(t.has_protected(int(w)) for w in age.prov.words[rows])
    if isinstance(result, pd.DataFrame):
        assert not any(t.has_protected(int(w)) for w in result["income"].prov.words)


@pytest.mark.parametrize("rule", ["2D", "3D"])
def test_resample_per_group_gives_each_bin_its_own_groups_key(rule):
    # A bin was matched to a group by its date, which may be another group's row (group 1's
    # empty bin of 2020-01-03 took group 2's key).
    raw = pd.DataFrame({"k": [1, 2, 1, 2], "x": [1.0, 2.0, 3.0, 4.0]},
                       index=pd.to_datetime(["2020-01-01", "2020-01-03", "2020-01-05", "2020-01-06"]))
    t = ProvenanceTracker()
    d = lumarq.track(raw, t, "T", protected=["k"])
    result = d.groupby("k")["x"].resample(rule).sum()
    tm.assert_series_equal(lumarq.untrack(result), raw.groupby("k")["x"].resample(rule).sum(),
                           check_index_type=False)
    key = d.groupby("k").size()  # each group's key word
    expected = []
    for i, g in enumerate(key.index):
        bins = d[raw["k"].to_numpy() == g]["x"].resample(rule).sum()  # the group's bins alone
        expected.append(backend.combine_batch(t._rust, bins.prov.words, np.full(
            len(bins), key.prov.words[i], np.uint32), OpCode.AGG))
    np.testing.assert_array_equal(result.prov.words, np.concatenate(expected))


DATE_INDEX_ATTRIBUTES = {
    "year": lambda i: i.year, "day_of_week": lambda i: i.day_of_week,
    "is_month_start": lambda i: i.is_month_start, "date": lambda i: i.date,
    "floor": lambda i: i.floor("D"), "round": lambda i: i.round("h"),
    "strftime": lambda i: i.strftime("%Y-%m"), "day_name": lambda i: i.day_name(),
    "to_period": lambda i: i.to_period("M"),
    "timedelta seconds": lambda i: (i - pd.Timestamp("2024-01-01")).seconds,
}


@pytest.mark.parametrize("case", list(DATE_INDEX_ATTRIBUTES))
def test_an_index_of_dates_of_the_dtype_has_the_date_attributes(case):
    # These raised AttributeError: the index is no DatetimeIndex.
    when = pd.date_range("2024-01-30", periods=6, freq="13h")
    t = ProvenanceTracker()
    d = lumarq.track(pd.DataFrame({"when": when, "x": range(6)}), t, "T",
                     protected=["when"]).set_index("when")
    result = DATE_INDEX_ATTRIBUTES[case](d.index)
    expected = DATE_INDEX_ATTRIBUTES[case](pd.DatetimeIndex(when, name="when"))
    if isinstance(expected, np.ndarray):
        np.testing.assert_array_equal(result, expected)
        return
    tm.assert_index_equal(lumarq.untrack(pd.Series(result)).pipe(pd.Index, name=result.name),
                          expected, exact=False)
    if isinstance(result.dtype, lumarq.ProvenanceDtype):  # each row's part derives from its date
        assert pd.Series(result).prov.words.tolist() == d.index.array._words.tolist()
    if case == "year":
        plain = pd.Series(range(6), index=when)
        tm.assert_series_equal(lumarq.untrack(d.groupby(d.index.month)["x"].sum()),
                               plain.groupby(when.month).sum(), check_names=False)


TEXT_INDEX_STEPS = {
    "group key upper": lambda d: d.groupby("name")["income"].mean().index.str.upper(),
    "set_index len": lambda d: d.set_index("name").index.str.len(),
    "contains": lambda d: d.set_index("name").index.str.contains("b"),
    "sort_index by a key": lambda d: d.set_index("name").sort_index(key=lambda i: i.str.upper()),
}


@pytest.mark.parametrize("case", list(TEXT_INDEX_STEPS))
def test_an_index_of_text_of_the_dtype_has_str(env, case):
    # pandas 2.2 raised AttributeError; its results are plain, as pandas 3 gives them
    got, want = TEXT_INDEX_STEPS[case](env["L"]), TEXT_INDEX_STEPS[case](env["pL"])
    if isinstance(want, pd.DataFrame):
        tm.assert_frame_equal(lumarq.untrack(got), want)
    elif isinstance(want, pd.Index):
        tm.assert_index_equal(got, want)
    else:
        np.testing.assert_array_equal(got, want)


def test_only_date_indexes_gain_the_date_attributes():
    # pandas probes indexes for `tz` and `freq`; those stay absent, as on other indexes.
    t = ProvenanceTracker()
    d = lumarq.track(pd.DataFrame({"when": pd.date_range("2024-01-01", periods=3),
                                   "x": [1, 2, 3]}), t, "T")
    dated, numbers = d.set_index("when").index, d.set_index("x").index
    assert not hasattr(dated, "tz") and not hasattr(dated, "freq")
    with pytest.raises(AttributeError, match="no attribute 'year'"):
        numbers.year


ONE_SHOT = object()  # a generator of names, made afresh for each call: read once, it protected nothing


@pytest.mark.parametrize("protected", [True, False, None, ["age"], ("age", "k"), {"name"},
                                       pd.Index(["age"]), ONE_SHOT])
def test_track_gives_the_words_of_wrap_dataframe(protected):
    left, _ = raw_frames()
    t1, t2 = ProvenanceTracker(), ProvenanceTracker()
    given = (lambda: (c for c in ["age"])) if protected is ONE_SHOT else (lambda: protected)
    tracked = lumarq.track(left, t1, "L", protected=given())
    wrapped = wrap_dataframe(left, t2, "L", protected=given() if protected is not None
                             else False)
    if protected is ONE_SHOT:
        assert tracked["age"].prov.tainted.all() and t2.is_protected("L", "age")
    for c in COLS:
        np.testing.assert_array_equal(tracked[c].prov.words, wrapped._col_prov[c])
    tm.assert_frame_equal(lumarq.untrack(tracked), left)
    assert str(tracked["k"].dtype) == "prov[int64]"
    assert lumarq.track(left["age"], t1, "L").prov.words.tolist() == tracked["age"].prov.words.tolist()


@pytest.mark.parametrize("step", [
    lambda d: d, lambda d: d["o"], lambda d: d["o"].str.upper(), lambda d: d["o"].fillna("z"),
    lambda d: d.set_index("o").index, lambda d: d["o"] + "x"])
def test_object_text_stays_object(step):
    # pandas 3 infers `str` from object arrays of text: untracked results came back as `str`
    raw = pd.DataFrame({"o": pd.Series(["a", None, "b"], dtype=object), "k": [1, 2, 3]})
    plain, tracked = step(raw), lumarq.untrack(step(lumarq.track(raw, ProvenanceTracker(), "T")))
    if isinstance(plain, pd.DataFrame):
        tm.assert_frame_equal(tracked, plain)
    elif isinstance(plain, pd.Index):
        tm.assert_index_equal(tracked, plain)
    else:
        tm.assert_series_equal(tracked, plain)


def test_track_refuses_what_it_cannot_track():
    t = ProvenanceTracker()
    df = pd.DataFrame({"c": pd.Categorical(["x", "y"]), "v": [1.0, 2.0]})
    with pytest.warns(UserWarning, match=r"\['c'\] are not tracked"):
        out = lumarq.track(df, t, "T")
    assert out["c"].dtype == "category" and isinstance(out["v"].dtype, lumarq.ProvenanceDtype)
    with pytest.raises(TypeError, match=r"protected column\(s\) \['c'\] cannot be tracked"):
        lumarq.track(df, t, "T", protected=["c"])
    with pytest.raises(ValueError, match="needs a name"):
        lumarq.track(pd.Series([1.0]), t, "T")


def test_audits_accept_the_dtype_and_agree_with_the_containers(env):
    left, _ = raw_frames()
    t = ProvenanceTracker()
    tracked = lumarq.track(left, t, "L", protected=["age"])
    wrapped = wrap_dataframe(left, t, "L", protected=["age"])
    for c in COLS:
        assert audit(tracked[c]) == audit(wrapped[c])
        assert audit_series_diversity(tracked[c]) == audit_series_diversity(wrapped[c])
        assert provenance_entropy(tracked[c]) == provenance_entropy(wrapped[c])
    assert column_risk_report(tracked) == column_risk_report(wrapped)
    assert tracked.prov.risk_report() == column_risk_report(wrapped)
    row = tracked["age"].prov.audit(2)
    assert row == audit(tracked["age"].iloc[2:3])
    assert row["provenance"] == f"0x{int(tracked['age'].prov.words[2]):08X}"
    explained = tracked["income"].prov.explain(-1)
    assert explained["pairs"] == [("L", "income")] and not explained["taint"]
    with pytest.raises(IndexError, match="out of range"):
        tracked["age"].prov.explain(6)


def test_plain_results_where_pandas_gives_no_hook(env):
    assert not isinstance(env["L"]["income"].combine(env["L"]["age"], max).dtype,
                          lumarq.ProvenanceDtype)
    assert not hasattr(env["pL"]["age"], "prov")  # the accessor needs the dtype
    assert isinstance(env["L"]["age"].sum(), float)
    # Described from the plain values: pandas' own Float64 for extension columns differed, and
    # cannot hold durations.
    tm.assert_frame_equal(env["L"].describe(), env["pL"].describe())
    tm.assert_frame_equal(env["L"].describe(include="all"), env["pL"].describe(include="all"))
    spans = {k: pd.to_timedelta(env[k]["age"], unit="D") for k in ("L", "pL")}
    tm.assert_series_equal(spans["L"].describe(), spans["pL"].describe())
    tm.assert_series_equal(env["L"]["income"].quantile([0.25, 0.5]),
                           env["pL"]["income"].quantile([0.25, 0.5]))
    assert env["L"]["age"].to_numpy().dtype == np.float64
    assert np.asarray(env["L"]["k"]).dtype == np.int64


def test_pickle_copy_csv_json_and_repr(env):
    d = env["L"]
    copied = d.copy()
    copied.iloc[0, 0] = 99.0
    assert d["age"].iloc[0] == 25.0 and d["age"].prov.words[0] != 0
    # Values and words pickle; the tracker goes along when it pickles.
    bare = pd.Series(lumarq.ProvenanceArray(d["age"].array._data, d["age"].prov.words),
                     index=d.index)
    back = pickle.loads(pickle.dumps(bare))
    tm.assert_series_equal(lumarq.untrack(back), lumarq.untrack(bare))
    np.testing.assert_array_equal(back.prov.words, d["age"].prov.words)
    assert back.dtype == d["age"].dtype and back.prov.tracker is None
    stand_in = SimpleNamespace(name="a picklable tracker")
    frame = pd.DataFrame({c: lumarq.ProvenanceArray(d[c].array._data, d[c].prov.words, stand_in)
                          for c in ["age", "income"]})
    again = pickle.loads(pickle.dumps(frame))
    assert again["age"].prov.tracker is again["income"].prov.tracker  # one tracker again
    assert again["age"].prov.tracker.name == "a picklable tracker"
    np.testing.assert_array_equal(again["income"].prov.words, d["income"].prov.words)
    try:
        pickle.dumps(env["t"])
    except TypeError:
        pass
    else:
        restored = pickle.loads(pickle.dumps(d))
        np.testing.assert_array_equal(restored["age"].prov.words, d["age"].prov.words)
        assert restored["age"].prov.tracker is restored["income"].prov.tracker
        tm.assert_frame_equal(lumarq.untrack(restored), lumarq.untrack(d))
    assert d.to_csv() == env["pL"].to_csv()
    assert d.to_json() == env["pL"].to_json()
    text = repr(d)
    assert text == repr(env["pL"])
    assert "prov[float64]" in repr(d["age"])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        back = pd.read_csv(io.StringIO(d.to_csv()), index_col=0)
    tm.assert_frame_equal(back, pd.read_csv(io.StringIO(env["pL"].to_csv()), index_col=0))


def _sql_rows(frame, engine=None):
    import sqlite3
    con = sqlite3.connect(":memory:") if engine is None else engine.connect()
    if engine is not None:
        frame.to_sql("t", con, index=False)
        return pd.read_sql("select * from t", con)
    frame.to_sql("t", con)
    return pd.read_sql("select * from t", con)


def _sqlalchemy_rows(frame):
    sqlalchemy = pytest.importorskip("sqlalchemy")
    return _sql_rows(frame, sqlalchemy.create_engine("sqlite://"))


def _stata_back(frame):
    buf = io.BytesIO()
    frame[["k", "x", "name", "d"]].to_stata(buf, write_index=False)
    buf.seek(0)
    return pd.read_stata(buf)


# Writers take the values only: what they write must be what plain pandas writes.
WRITERS = {
    "csv": lambda d: d.to_csv(),
    "csv date_format": lambda d: d.to_csv(date_format="%d.%m.%Y"),
    "csv na_rep float_format": lambda d: d.to_csv(na_rep="-", float_format="%.3f"),
    "csv of a date index": lambda d: d.set_index("d").to_csv(date_format="%Y/%m/%d"),
    "csv of a Series": lambda d: d["tz"].to_csv(date_format="%d.%m.%Y %H"),
    "sql sqlite3": _sql_rows,
    "sql sqlalchemy": _sqlalchemy_rows,
    "stata": _stata_back,
}


@pytest.mark.parametrize("case", list(WRITERS))
def test_writers_write_what_plain_pandas_writes(case):
    raw = pd.DataFrame({
        "k": [1, 2, 3], "x": [1.25, np.nan, 3.0], "name": ["a", None, "c"],
        "d": pd.to_datetime(["2024-01-01", None, "2024-03-05"]),
        "tz": pd.to_datetime(["2024-01-01 10:00", "2024-01-02 00:00", None]).tz_localize("UTC"),
        "td": pd.to_timedelta([1, 2, None], unit="h")})
    tracked = lumarq.track(raw, ProvenanceTracker(), "T", protected=["k", "d"])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # pandas' own warnings (durations into SQL)
        plain, got = WRITERS[case](raw), WRITERS[case](tracked)
    if isinstance(plain, str):
        assert got == plain
    else:
        tm.assert_frame_equal(got, plain)
    assert tracked["d"].prov.tainted.all()  # writing left the frame tracked


def test_operands_of_two_trackers_are_refused(env):
    other = lumarq.track(raw_frames()[0], ProvenanceTracker(), "L")
    with pytest.raises(ValueError, match="different trackers"):
        env["L"]["income"] + other["income"]


def test_other_kinds_and_reshaping_keep_values_and_words():
    t = ProvenanceTracker()
    raw = pd.DataFrame({
        "id": ["a", "b", "c"], "x": [1.0, 2.0, np.nan], "y": [4.0, 5.0, 6.0],
        "when": pd.to_datetime(["2024-01-01", None, "2024-01-03"]).tz_localize("UTC"),
        "span": pd.to_timedelta([1, 2, 3], unit="D"), "flag": [True, False, True]})
    tf = lumarq.track(raw, t, "T", protected=["flag"])
    tm.assert_frame_equal(lumarq.untrack(tf), raw)
    words = {c: tf[c].prov.words for c in raw.columns}
    melted = tf.melt(id_vars="id", value_vars=["x", "y"])
    tm.assert_frame_equal(lumarq.untrack(melted), raw.melt(id_vars="id", value_vars=["x", "y"]))
    np.testing.assert_array_equal(melted["value"].prov.words,
                                  np.concatenate([words["x"], words["y"]]))
    pivoted = tf.pivot(index="id", columns="flag", values="x")
    tm.assert_frame_equal(lumarq.untrack(pivoted),
                          raw.pivot(index="id", columns="flag", values="x"))
    filled = tf["x"].ffill()
    np.testing.assert_array_equal(filled.prov.words, words["x"][[0, 1, 1]])
    shifted = tf["when"] - tf["when"].shift(1)
    tm.assert_series_equal(lumarq.untrack(shifted), raw["when"] - raw["when"].shift(1))
    assert (~tf["flag"]).prov.tainted.all()
    assert (tf["span"] * 2).prov.words.tolist() == words["span"].tolist()


WRITES = {
    "iloc": lambda d: d.iloc.__setitem__((0, 1), 99.0),
    "loc column slice": lambda d: d.loc.__setitem__((d.index[:2], "income"), 99.0),
    "fillna in place": lambda d: d.fillna({"income": 99.0}, inplace=True),
    "column array": lambda d: d["income"].array.__setitem__(0, 99.0),
    "untracked column": lambda d: d.iloc.__setitem__((0, 4), 99.0),
}


# pandas 2 copies lazily only with its copy-on-write mode on: both modes there.
MODES = [None] if dtype_mod._lazy_copies() else [None, "copy-on-write"]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("write", list(WRITES), ids=list(WRITES))
@pytest.mark.parametrize("side", ["input", "tracked"])
def test_track_and_its_input_never_write_into_each_other(write, side, mode):
    if mode is None:
        return _never_write_into_each_other(write, side)
    with pd.option_context("mode.copy_on_write", True):
        return _never_write_into_each_other(write, side)


def _never_write_into_each_other(write, side):
    # Under copy-on-write the values are lent, not copied: a write into either frame reaches
    # the other exactly when it would reach pandas' own lazy copy (a write through `.array`
    # bypasses copy-on-write in pandas itself); without copy-on-write, never.
    left, _ = raw_frames()
    left["grade"] = pd.Categorical([1.0] * len(left), categories=[1.0, 99.0])  # not tracked
    before = left.copy(deep=True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        tracked = lumarq.track(left, ProvenanceTracker(), "L")
    snapshot = lumarq.untrack(tracked).copy(deep=True)
    leaks = write == "column array" and dtype_mod._lazy_copies()
    if side == "input":
        try:
            WRITES[write](left)
        except (ValueError, TypeError):  # pandas may refuse writes into read-only arrays
            pass
        tm.assert_frame_equal(lumarq.untrack(tracked), left if leaks else snapshot)
    else:
        WRITES[write](tracked)
        tm.assert_frame_equal(left, lumarq.untrack(tracked) if leaks else before)
        assert (lumarq.untrack(tracked) == 99.0).any().any()
        # what untrack hands out takes writes, and they reach neither frame
        state = left.copy(deep=True)
        plain = lumarq.untrack(tracked["income"])
        plain.iloc[1] = -7.0
        tm.assert_frame_equal(left, state)
        assert (lumarq.untrack(tracked)["income"] != -7.0).all()
        if dtype_mod._lazy_copies():  # views handed out are read-only, as pandas' own are
            with pytest.raises(ValueError, match="read-only"):
                tracked["income"].to_numpy()[0] = -1.0


def _written_through_a_shallow_copy(d):
    x = d.copy(deep=False)
    x.loc[x["age"] > 30, "income"] = 0.0
    return pd.DataFrame({"orig": d["income"], "copy": x["income"]})


def _capped_in_place(how):
    def run(d):
        s = d["age"].copy()
        if how == "where":
            s.where(s < 50, 50.0, inplace=True)
        elif how == "mask":
            s.mask(s > 50, 50.0, inplace=True)
        elif how == "clip":
            s.clip(upper=50.0, inplace=True)
        elif how == "setitem":
            s[s > 50] = 50.0
        else:
            d = d.copy()
            d.loc[d["age"] > 50, "age"] = 50.0
            s = d["age"]
        return s
    return run


def _in_place_of(obj, how, cond):
    obj = obj.copy()
    getattr(obj, how)(cond(obj), inplace=True)
    return obj


def _replace_in_place(d):
    d = d.copy()
    d.replace({"age": {40.0: 41.0}, "name": {"b": "B"}}, inplace=True)
    return d[["age", "name"]]


# Everyday pandas code whose result must equal plain pandas, and (where tracked) keep the taint
# of every row that came from `age` (protected): the rows a value was written over included.
PLAIN_EQUIVALENTS = {
    # numpy and scikit-learn (which casts with astype(np.float64), then takes np.asarray) got
    # object arrays from every frame of the dtype
    "numpy array of a cast frame": lambda d: pd.DataFrame(
        np.asarray(d[["age", "income", "k"]].astype(np.float64))),
    "frame values and to_numpy": lambda d: pd.DataFrame(np.hstack(
        [d[["age", "k"]].values, d[["income"]].to_numpy()])),
    # the table schema named prov[...] types (a reader without lumarq cannot build them), and
    # dates read back as pandas 3's default unit, not the one written
    "table JSON read back": lambda d: pd.read_json(io.StringIO(d.assign(
        when=pd.to_datetime(d["k"], unit="D")).to_json(orient="table")), orient="table"),
    # pandas computes a ufunc of several inputs over a frame as a plain array: plain columns
    "maximum of frames by numpy": lambda d: np.maximum(d[["age", "k"]], d[["k", "age"]]),
    "fmax of a frame and a scalar": lambda d: np.fmax(d[["age", "income"]], 30),
    "maximum of a float32 frame and a scalar": lambda d: np.maximum(
        d[["age", "income"]].astype("float32"), 30.0),
    # pandas 2.2 (without copy-on-write) writes into the frame a shallow copy shares: the
    # condition's words did not reach it, so its rows read clean of age
    "condition written through a shallow copy": _written_through_a_shallow_copy,
    # pandas 2.2 raised for a text column; the words' bytes cancel out
    "memory_usage deep minus shallow": lambda d: d.memory_usage(deep=True) - d.memory_usage(),
    "untrack of an index": lambda d: lumarq.untrack(d.set_index("age").index).to_series(),
    "numeric_only keeps booleans": lambda d: d.assign(b=d["income"] > 15).mean(numeric_only=True),
    # eval typed a bool operand with numbers as object, and refused it
    "eval with a bool column": lambda d: d.assign(f=d["k"] > 1).eval("income * f + f * age - f"),
    "eval with a text test": lambda d: d.eval("age * (name == 'b') + income * (k > 1) * (age > 30)"),
    # two text columns compared raised an AttributeError
    "eval with two text columns compared": lambda d: d.assign(m=d["name"].shift(1)).eval(
        "age * (name == m) + k * (m != name)"),
    "where in place": _capped_in_place("where"),
    "mask in place": _capped_in_place("mask"),
    "clip in place": _capped_in_place("clip"),
    "s[cond] = x": _capped_in_place("setitem"),
    "loc[cond, c] = x": _capped_in_place("loc"),
    "replace number": lambda d: d["age"].replace({40.0: 41.0}),
    "replace text": lambda d: d["name"].replace({"b": "B"}, regex=False),
    "replace to another type": lambda d: d["age"].replace(40.0, "forty"),
    "replace in place, frame": _replace_in_place,
    "where on int upcasts": lambda d: d["k"].where(d["k"] > 1),
    # in place too: pandas gives the int column floats (the array raised for NaN)
    "where in place on int upcasts": lambda d: _in_place_of(d["k"], "where", lambda s: s > 1),
    "mask in place on a frame with int columns": lambda d: _in_place_of(
        d[["k", "age", "income"]], "mask", lambda x: x > 2),
    "clip int by a float": lambda d: d["k"].clip(upper=2.5),
    # pandas 2.2 raised an AssertionError for a float the ints can hold
    "where on int by a float it holds": lambda d: d["k"].where(d["k"] > 1, 0.0),
    "clip int by floats it holds": lambda d: d[["k"]].clip(0.0, 2.0),
    # pandas 2.2 matched no NaN in a tracked column of values
    "isin a tracked column with gaps": lambda d: d["age"].isin(d["income"].where(d["k"] != 4)),
    "nullable ints": lambda d: _nullable(d["k"]).clip(upper=2),
    "shifted flag & flag": lambda d: (d["age"] > 30).shift(1) & (d["k"] > 1),
    "bool & int": lambda d: (d["age"] > 30) & d["k"],
    "merge on a plain int key": lambda d: d.merge(pd.DataFrame({"k": [4, 1, 2], "z": [1, 2, 3]}), on="k",
                                                  how="left"),
    "interpolate": lambda d: d["age"].interpolate(),
    "interpolate a frame": lambda d: d[["age", "income"]].interpolate(),
    "dt": lambda d: d.assign(when=pd.to_datetime(d["k"], unit="D"))["when"].dt.day,
    "get_dummies": lambda d: pd.get_dummies(d[["name", "k"]]),
    "groupby on a protected key": lambda d: d.groupby("age", as_index=False)["income"].sum(),
    "centred rolling window": lambda d: _rolling(d["income"].where(d.index != "r3", d["age"]), 3, center=True),
    # Casts to plain numeric dtypes and isin keep the words (they gave plain values, and what
    # was computed from them with a tracked column read clean).
    "income * age cast": lambda d: d["income"] * d["age"].astype("float32"),
    "income * age.isin": lambda d: d["income"] * d["age"].isin([30.0, 40.0]),
    "frame cast": lambda d: d[["age", "k"]].astype("float32"),
    "frame cast by a dict": lambda d: d.astype({"age": "Float64", "name": "category"}),
    # Dummy columns keep the words of the column they encode; an int column with dummy_na
    # raised where plain pandas gives a float level.
    "dummies of age": lambda d: pd.get_dummies(d["age"], dummy_na=True, dtype=float),
    "dummies with dummy_na on ints": lambda d: pd.get_dummies(d[["k", "name"]], columns=["k"],
                                                               dummy_na=True, drop_first=True),
    # pandas string columns give nullable booleans (they gave bool)
    "dummies of age as pandas string": lambda d: pd.get_dummies(d["age"].astype("string")),
    "dummies of a frame with pandas string": lambda d: pd.get_dummies(
        d.assign(name=d["name"].astype("string"))[["name", "k"]], dummy_na=True),
    # Frame steps with a frame `other`: the rows that took it take its words (they kept the
    # frame's, so values taken from age read clean).
    "frame where": lambda d: d[["income"]].where(d[["income"]] > 2.6, _age_as_income(d)),
    "frame mask": lambda d: d[["income"]].mask(d[["income"]] > 2.6, _age_as_income(d)),
    "frame fillna": lambda d: d[["income"]].fillna(_age_as_income(d)),
    "frame combine_first": lambda d: d[["income"]].combine_first(_age_as_income(d)),
    # ... in place too (the cells kept their own words)
    "frame where in place": lambda d: _in_place(d, "where", lambda x: x > 2.6),
    "frame mask in place": lambda d: _in_place(d, "mask", lambda x: x > 2.6),
    "frame fillna in place": lambda d: _in_place(d, "fillna"),
    # Group transforms pandas computes step by step take their key's word, as aggregations do
    # (they were tracked without it: income minus its group's mean read clean of age).
    "group transform by a function": lambda d: d.groupby("age")["income"].transform(lambda x: x - x.mean()),
    # a function giving one value per group (they were plain: a mean by age read clean of age)
    "group transform to a scalar": lambda d: d.groupby("age")["income"].transform(lambda x: x.mean()),
    "group transform of a frame to a scalar": lambda d: d.groupby("age")[["income", "k"]].transform(
        lambda x: x.sum()),
    "group diff": lambda d: d.groupby("age")["income"].diff(),
    "group pct_change": lambda d: d.groupby("age")[["income"]].pct_change(),
    # Text reduced per group keeps its missing value (pandas 3 gave str with NaN for string)
    "min by k of age as pandas string": lambda d: d.assign(s=d["age"].astype("string")).groupby(
        "k")["s"].min(),
    "min and max by k of pandas string": lambda d: d.assign(s=d["name"].astype("string")).groupby(
        "k")["s"].agg(["min", "max"]),
    # which row's value a row takes, and whether any, its key chose (they read clean of it)
    "group shift": lambda d: d.groupby("age")["income"].shift(1),
    "group ffill": lambda d: d.groupby(d["age"] > 35)["income"].ffill(),
    "group bfill": lambda d: d.groupby("age")[["income", "k"]].bfill(),
    # one row per member in group order, under the group keys or not (age's missing row is left
    # out); they were tracked without their key's word
    "apply per member": lambda d: d.groupby("age")["income"].apply(lambda x: x - x.min()),
    "apply per member, no group keys": lambda d: d.groupby("age", group_keys=False)[
        "income"].apply(lambda x: x * 2),
    # Nullable arrays factorize themselves: a groupby on an Int64 key raised.
    "groupby on an Int64 key": lambda d: d.assign(kk=_nullable(d["k"])).groupby("kk")["income"].sum(),
    # Missing values match in isin as for plain columns (the base array's isin differed).
    "text isin with None": lambda d: d["name"].isin(["a", None]),
    "Float64 isin NaN": lambda d: d["age"].astype("Float64").isin([np.nan, 40.0]),
    # Nullable on the left of a numpy-backed column (it raised TypeError).
    "Int64 + int": lambda d: _nullable(d["k"]) + d["k"],
    "Float64 age * income": lambda d: d["age"].astype("Float64") * d["income"],
    # A running sum or maximum reaches every row before it (they gave plain values).
    "running sum": lambda d: d["income"].where(d.index != "r3", d["age"]).cumsum(),
    "income + running max of age": lambda d: d["income"] + d["age"].cummax(),
    # A cast to text keeps each row's word (a code built from age as text read clean of it).
    "age as text joined": lambda d: d["age"].astype(str) + "_" + d["name"],
    "frame cast to text": lambda d: d[["age", "k"]].astype({"age": str, "k": "float32"}),
    # Conversions on the plain values (to_numeric was plain; convert_dtypes kept the types).
    "to_numeric": lambda d: pd.to_numeric(d["age"], downcast="float"),
    "convert_dtypes": lambda d: d[["age", "k", "name"]].convert_dtypes(),
    # A Series times a frame had no tracker (pandas 3) or gave objects (pandas 2.2).
    "Series dot frame": lambda d: d["age"].fillna(0).dot(d[["income", "k"]].fillna(0)),
    # Whole floats of a tracked column into ints, as plain columns take them (it raised).
    "update of ints": lambda d: _updated(d["k"], d["income"].head(2).round()),
    # Results pandas built plain, or of the dtype with no tracker (words 0)
    "from_dummies": lambda d: pd.from_dummies(pd.get_dummies(d["age"].fillna(0).astype(str)))[""],
    "text joined with a frame": lambda d: d["name"].str.cat(d[["age"]].astype(str), sep="-"),
    "age as pandas string": lambda d: d["age"].astype("string"),
    "frame cast to pandas string": lambda d: d.astype({"age": "string"}),
    "running maximum by numpy": lambda d: np.maximum.accumulate(d["age"]),
    # numpy on nullable columns, as pandas' masked arrays compute it (missing rows gave NaN,
    # and isnan True)
    "isnan of Float64 age": lambda d: np.isnan(d["age"].astype("Float64")),
    "sqrt of Float64 age": lambda d: np.sqrt(d["age"].astype("Float64")),
    "apply sqrt to Float64 age": lambda d: d["age"].astype("Float64").apply(np.sqrt),
    "maximum of nullable ints": lambda d: np.maximum(_nullable(d["k"]), d["k"].astype("Int64")),
    "running maximum of nullable ints": lambda d: np.maximum.accumulate(_nullable(d["k"])),
    "running sum by numpy": lambda d: np.add.accumulate(d["age"].fillna(0)),
    "date from a frame of parts": lambda d: pd.to_datetime(pd.DataFrame(
        {"year": 1950 + d["age"].fillna(0), "month": d["k"], "day": 1})),
    # pandas 2.2 left the union of two sorted indexes of the dtype unsorted
    "union of group keys": lambda d: pd.Series(d.groupby("k")["income"].sum().index.union(
        d.assign(k2=d["k"] - 10).groupby("k2")["income"].sum().index)),
    # A flag's diff is missing in the rows shifted in (they took the flag's own value).
    "diff of a flag": lambda d: (d["age"] > 30).diff(),
    "diff(-2) of a flag": lambda d: (d["age"] > 30).diff(-2),
    "frame diff with a flag": lambda d: d.assign(age=d["age"] > 30)[["age", "income"]].diff(),
    # Flags of the dtype are booleans for bool_only (they were left out: an empty result).
    "any of flags only": lambda d: d.assign(b=d["age"] > 30, c=d["k"] > 3).any(bool_only=True),
    "all of flags only by rows": lambda d: d.assign(b=d["age"] > 30, c=d["k"] > 0).all(
        axis=1, bool_only=True),
    # Flags are not rounded (pandas 2.2 gave float16 values, and raised for decimals).
    "round of a flag": lambda d: (d["age"] > 30).round(),
    "frame round with a flag": lambda d: d.assign(age=d["age"] > 30)[["age", "income"]].round(1),
    # pandas 2.2's array filled every missing value
    "fillna with a limit": lambda d: d["income"].shift(1).fillna(0.0, limit=1),
    # value_counts in the plain column's order (the counts came sorted whatever was asked)
    "value_counts unsorted": lambda d: d["income"].value_counts(sort=False, dropna=False),
    "value_counts ascending": lambda d: d["k"].value_counts(ascending=True),
    # Counts of nullable and text columns are Int64 (and shares Float64) as pandas gives them
    # (they came back int64 and float64)
    "value_counts of Float64 age": lambda d: d["age"].astype("Float64").value_counts(dropna=False),
    "shares of pandas string": lambda d: d["name"].astype("string").value_counts(normalize=True),
    "count by k of Float64 age": lambda d: d.assign(a=d["age"].astype("Float64")).groupby("k")[
        "a"].count(),
    "named count of Float64 age": lambda d: d.assign(a=d["age"].astype("Float64")).groupby(
        "k").agg(age=("a", "count")),
    "value_counts by k of Float64 age": lambda d: d.assign(a=d["age"].astype("Float64")).groupby(
        "k")["a"].value_counts(),
    # a Series' group count with as_index=False raised AttributeError
    "count by k, as_index=False": lambda d: d.groupby("k", as_index=False)["age"].count(),
    # Conditions on different rows: pandas 2.2 aligned them as plain objects (plain bool).
    **{f"{name} of conditions on different rows": (
        lambda d, op=op: op(d["age"] > 30, d["k"].iloc[:1:-1] > 1))
       for name, op in (("&", operator.and_), ("|", operator.or_), ("^", operator.xor))},
    # Whether a value is missing is about that value (indicators of age, and what they chose,
    # were plain booleans and read clean).
    "age missing indicator": lambda d: d["age"].isna().astype(int),
    "income where age is known": lambda d: d["income"].where(d["age"].notna(), 0.0),
    "pd.notna of age": lambda d: pd.notna(d["age"]),
    "frame isnull": lambda d: d[["age", "income"]].isnull(),
    # A row update left alone was left because age was missing there (it read clean of age).
    "update by age": lambda d: _updated(d["income"], d["age"]),
    "frame update by age": lambda d: _updated(d[["income"]], _age_as_income(d)),
    "frame update by age, missing rows only": lambda d: _updated(d[["income"]],
                                                                 _age_as_income(d), overwrite=False),
    # plain pandas diffs int8 and int16 as float32 (also within groups), not float64
    "diff of int8": lambda d: d["k"].astype("int8").diff(-1),
    "frame diff of int8 and int16": lambda d: d[["k"]].astype("int8").assign(
        s=d["k"].astype("int16")).diff(),
    "diff of int16 within groups": lambda d: d.assign(k=d["k"].astype("int16")).groupby(
        "name")["k"].diff(),
    # a frame's reductions: text stayed numpy `<U1` (2.2) or objects (3, not `str`), dates and
    # durations objects (2.2; a mean of durations on 3 too)
    "frame max of text": lambda d: d[["name"]].dropna().max(),
    "frame min of dates": lambda d: pd.to_datetime(d["k"], unit="D").to_frame().min(),
    "frame mean of dates": lambda d: pd.to_datetime(d["k"], unit="D").to_frame().mean(),
    "frame median of durations": lambda d: pd.to_timedelta(d["k"], unit="h").to_frame().median(),
    "frame mean of durations": lambda d: pd.to_timedelta(d["k"], unit="h").to_frame().mean(),
    # over all cells pandas reduces numpy's dates and durations to numpy scalars (they gave
    # Timestamps and Timedeltas): compared by their repr, which names the type and unit
    "frame min of dates over all cells": lambda d: pd.Series([repr(pd.to_datetime(
        d["k"], unit="D").to_frame().min(axis=None))]),
    "frame max of durations over all cells": lambda d: pd.Series([repr(pd.to_timedelta(
        d["k"], unit="h").to_frame().assign(j=lambda x: x["k"] * 2).max(axis=None))]),
    # unsigned differences wrap around in their type, then as floats (they were signed)
    "diff of uint8": lambda d: d["k"].astype("uint8").diff(),
    "frame diff of unsigned ints": lambda d: d[["k"]].astype("uint16").assign(
        u=d["k"].astype("uint64")).diff(-2),
    # pandas 3 keeps an int column int when a row added by label fits it; the tracked column
    # turned plain float64, its rows' words lost
    "row added by label from a list": lambda d: _row_added(d, lambda x: [4, 33.0, 3.5]),
    "row added by label from a row": lambda d: _row_added(d, lambda x: x.loc["r0"]),
}
FROM_AGE = {"income * age cast", "income * age.isin", "frame cast", "frame cast by a dict",
            "maximum of frames by numpy", "fmax of a frame and a scalar",
            "maximum of a float32 frame and a scalar",
            "income + running max of age", "Float64 age * income", "Series dot frame",
            "to_numeric", "convert_dtypes", "apply per member", "apply per member, no group keys",
            "age as text joined", "frame cast to text", "update by age",
            "income where age is known", "age missing indicator", "pd.notna of age",
            "frame isnull", "& of conditions on different rows",
            "| of conditions on different rows", "^ of conditions on different rows",
            "from_dummies", "text joined with a frame", "age as pandas string",
            "frame cast to pandas string", "running maximum by numpy", "running sum by numpy",
            "isnan of Float64 age", "sqrt of Float64 age", "apply sqrt to Float64 age",
            "value_counts of Float64 age", "count by k of Float64 age",
            "named count of Float64 age", "value_counts by k of Float64 age",
            "count by k, as_index=False", "min by k of age as pandas string",
            "date from a frame of parts", "eval with a bool column", "eval with a text test",
            "row added by label from a row"}


def _row_added(d, value):
    x = d[["k", "age", "income"]].copy()
    x.loc["new"] = value(x)
    return x


def _updated(s, other, **kwargs):
    s = s.copy()
    s.update(other, **kwargs)
    return s


def _age_as_income(d):
    return d[["age"]].rename(columns={"age": "income"})


# The rows of `income` that took age's values (income: 1.5, 2.5, 3.0, NaN, 5.0, 2.5).
TOOK_AGE = {"frame where": [1, 1, 0, 1, 0, 1], "frame mask": [0, 0, 1, 0, 1, 0],
            "frame fillna": [0, 0, 0, 1, 0, 0], "frame combine_first": [0, 0, 0, 1, 0, 0],
            "frame update by age": [1] * 6, "frame update by age, missing rows only": [0, 0, 0, 1, 0, 0]}
TOOK_AGE.update({f"{k} in place": TOOK_AGE[k] for k in ("frame where", "frame mask",
                                                         "frame fillna")})


def _in_place(d, name, cond=None):
    x = d[["income"]].copy()
    step = getattr(x, name)
    step(*([cond(x)] if cond else []), _age_as_income(d), inplace=True)
    return x


def _nullable(s):
    tracked = isinstance(s.dtype, lumarq.ProvenanceDtype)
    return s.where(s > 1).astype("prov[Int64]" if tracked else "Int64")


def _rolling(s, window, **kw):
    tracked = isinstance(s.dtype, lumarq.ProvenanceDtype)
    return (s.prov.rolling(window, **kw) if tracked else s.rolling(window, **kw)).sum()


@pytest.mark.parametrize("case", list(PLAIN_EQUIVALENTS))
def test_everyday_code_gives_plain_values_and_keeps_the_taint(env, case):
    f = PLAIN_EQUIVALENTS[case]
    plain, tracked = f(env["pL"].copy()), f(env["L"].copy())
    if isinstance(plain, pd.DataFrame):
        tm.assert_frame_equal(lumarq.untrack(tracked), plain)
    else:
        tm.assert_series_equal(lumarq.untrack(tracked), plain)
        assert [type(v) for v in tracked.tolist()] == [type(v) for v in plain.tolist()]
    cols = [tracked] if isinstance(tracked, pd.Series) else [tracked[c] for c in tracked.columns]
    for col in cols:
        if isinstance(col.dtype, lumarq.ProvenanceDtype) and col.name == "age" and len(col) == 6:
            assert col.prov.tainted.all()  # nothing written over an age row made it clean
    if case.startswith("group "):  # every row with an age value
        col = tracked if isinstance(tracked, pd.Series) else tracked["income"]
        assert col.prov.tainted[env["pL"]["age"].notna().to_numpy()].all()
    if case in TOOK_AGE:
        assert tracked["income"].prov.tainted.tolist() == [bool(x) for x in TOOK_AGE[case]]
    if case in ("dummies of age", "dummies of age as pandas string"):
        assert all(tracked[c].prov.tainted.all() for c in tracked.columns)
    if case == "condition written through a shallow copy" and plain["orig"].equals(plain["copy"]):
        assert tracked["orig"].prov.tainted.all()  # the values are shared, and so the words
    if case in FROM_AGE:
        assert (tracked["age"] if isinstance(tracked, pd.DataFrame) else tracked).prov.tainted.all()
    if case.startswith("row added"):  # the old rows keep their words, a copied row its own
        k = env["L"]["k"].prov.words
        want = [*k, k[0] if case.endswith("a row") else 0]
        assert tracked["k"].prov.words.tolist() == want
    if case in ("replace number", "replace text"):  # pandas 2.2's text came back plain
        assert isinstance(tracked.dtype, lumarq.ProvenanceDtype)
    if case == "groupby on a protected key":  # each key value stands for its rows of age,
        # and each sum was computed over the rows that key chose
        assert tracked["age"].prov.tainted.all() and tracked["income"].prov.tainted.all()
    if case == "running sum":  # only row 3 came from age; it and every later row reach it
        assert tracked.prov.tainted.tolist() == [False, False, False, True, True, True]
    if case == "centred rolling window":  # only row 3 came from age; rows 2..4 reach it
        assert tracked.prov.tainted.tolist() == [False, False, True, True, True, False]
    if case == "interpolate":  # the filled row combines the rows around it
        t, words = env["t"], env["src"]["age"]
        assert tracked.prov.words[2] == backend.combine_batch(
            t._rust, words[[1]], words[[3]], OpCode.FILL)[0]


@pytest.mark.parametrize("column, value", [("k", 2.5), ("k", "x"), ("k", [0.5, 1.5]),
                                           ("flag", "x"), ("k", 7.0), ("flag", False)])
def test_a_value_a_column_cannot_hold_is_never_cast_into_it(column, value):
    """numpy cast 2.5 into an int column as 2 (pandas 2.2 let it through): the tracked column
    raises as pandas 3 does for plain columns, or takes the value as plain pandas does."""
    raw = pd.DataFrame({"k": [1, 2, 3], "flag": [True, False, True]})
    rows = [0, 1] if isinstance(value, list) else 1
    plain, tracked = raw.copy(), lumarq.track(raw, ProvenanceTracker(), "T")
    try:
        plain.loc[rows, column] = value
    except TypeError:
        plain = None
    try:
        tracked.loc[rows, column] = value
    except TypeError as exc:
        assert "Invalid value" in str(exc)
        # only where plain pandas raises too (pandas 3; pandas 2.2 makes an int column float
        # for 2.5, and objects for text, as the tracked one does)
        assert plain is None
        return
    assert plain is not None
    tm.assert_series_equal(lumarq.untrack(tracked)[column], plain[column])


OBJECT_WRITES = {
    "NaN into flags": lambda d: d.loc.__setitem__((1, "flag"), np.nan),
    "None into flags": lambda d: d.loc.__setitem__(([0, 2], "flag"), None),
    "0 into flags by position": lambda d: d.iloc.__setitem__(([0], 1), 0),
    "text into ints": lambda d: d.loc.__setitem__(([0], "k"), "x"),
    "text into floats": lambda d: d.loc.__setitem__(([0], "f"), "x"),
    "a date into floats by a mask": lambda d: d.loc.__setitem__(
        (d["k"] > 1, "f"), pd.Timestamp("2021-01-01")),
    "a number into dates by position": lambda d: d.iloc.__setitem__(([1], 4), 2.5),
    "tracked flags into a plain int column": lambda d: d.loc.__setitem__(
        (d.index[:2], "n"), d["flag"][:2]),
}


@pytest.mark.filterwarnings("ignore::FutureWarning")
@pytest.mark.parametrize("case", OBJECT_WRITES)
def test_a_write_pandas_answers_with_objects_keeps_the_words(case):
    # pandas 2.2 makes an int or bool column objects for these (pandas 3 raises): the tracked
    # column raised, and a plain column kept no words of the tracked flags written into it
    raw = pd.DataFrame({"k": [1, 2, 3], "flag": [True, False, True], "n": [5, 6, 7],
                        "f": [0.5, np.nan, 2.5], "d": pd.to_datetime(["2020-01-01"] * 3)})
    plain, tracked = raw.copy(), lumarq.track(raw, ProvenanceTracker(), "T",
                                              protected=["k", "flag", "f", "d"])
    tracked["n"] = raw["n"].to_numpy()
    try:
        OBJECT_WRITES[case](plain)
    except TypeError:
        with pytest.raises(TypeError):
            OBJECT_WRITES[case](tracked)
        return
    OBJECT_WRITES[case](tracked)
    tm.assert_frame_equal(lumarq.untrack(tracked), plain)
    assert all(tracked[c].prov.tainted.all() for c in ("k", "flag", "f", "d"))
    if case.endswith("plain int column"):
        assert tracked["n"].prov.tainted.tolist() == [True, True, False]


SERIES_WRITES = {  # column, indexer, key, value
    "text grown by a number": ("name", "[]", 99, 1),
    "ints grown by NaN": ("k", "[]", 99, np.nan),
    "ints grown by text": ("k", "loc", 99, "z"),
    "NaN into ints": ("k", "[]", 1, np.nan),
    "NaN into ints by a mask": ("k", "[]", np.array([True, False, True]), np.nan),
    "NaN into ints by loc": ("k", "loc", [0, 2], np.nan),
    "1.5 into ints": ("k", "[]", 1, 1.5),
    "NaN into flags": ("flag", "[]", 1, np.nan),
    "None into flags": ("flag", "[]", [0, 2], None),
    "0 into flags by iloc": ("flag", "iloc", 1, 0),
    "text into floats": ("f", "[]", 1, "x"),
    "a date into floats by a mask": ("f", "[]", np.array([True, False, True]),
                                     pd.Timestamp("2021-01-01")),
    "a number into dates by loc": ("d", "loc", [0, 2], 1.5),
    "text into durations by iloc": ("td", "iloc", 1, "x"),
}


@pytest.mark.parametrize("case", SERIES_WRITES)
def test_a_value_written_into_a_series_is_typed_as_plain_pandas_types_it(case):
    # A Series of the dtype takes plain pandas' type for it (float64 or objects), its rows
    # keeping their words and nodes; a row added by label has none. They raised (ints, and
    # flags on pandas 2.2), turned plain objects (growth by another type), or warned where
    # plain pandas does not (ints grown by NaN on pandas 3).
    column, how, key, value = SERIES_WRITES[case]
    raw = pd.DataFrame({"k": [1, 2, 3], "flag": [True, False, True], "name": ["a", "b", None],
                        "f": [0.5, 1.5, np.nan], "d": pd.to_datetime(["2020-01-01", None, "2020-03-01"]),
                        "td": pd.to_timedelta([1, 2, 3], unit="D")})
    tracked = lumarq.track(raw, DAGTracker(), "T", protected=["k"])[column].copy()
    plain, before = raw[column].copy(), tracked.copy()
    caught = {}
    for name, s in (("plain", plain), ("tracked", tracked)):
        with warnings.catch_warnings(record=True) as caught[name]:
            warnings.simplefilter("always")
            try:
                (s if how == "[]" else getattr(s, how))[key] = value
            except TypeError:
                caught[name] = None
    if caught["plain"] is None:  # pandas 3 for most of these
        assert caught["tracked"] is None
        return
    assert caught["tracked"] is not None
    tm.assert_series_equal(lumarq.untrack(tracked), plain)
    assert [w.category for w in caught["tracked"]] == [w.category for w in caught["plain"]]
    assert {w.filename for w in caught["tracked"]} <= {__file__}
    grown = len(tracked) - len(before)
    np.testing.assert_array_equal(
        tracked.prov.words, np.concatenate([before.prov.words, np.zeros(grown, np.uint32)]))
    np.testing.assert_array_equal(
        tracked.prov.nodes, np.concatenate([before.prov.nodes, np.full(grown, -1)]))


@pytest.mark.parametrize("ints", ["int64", "Int64", "int64[pyarrow]"])
@pytest.mark.parametrize("value", [np.nan, None])
@pytest.mark.parametrize("write", [
    lambda d, v: d.loc.__setitem__((d["k"] > 1, "k"), v),
    lambda d, v: d.loc.__setitem__(([0, 2], ["k", "j"]), v),
    lambda d, v: d.iloc.__setitem__((1, 0), v),
])
def test_a_missing_value_written_into_int_rows_makes_the_column_float(write, value, ints):
    # pandas makes a plain int column float64 for it (the tracked column raised); nullable
    # and Arrow ints hold it and keep their type (the tracked ones became float64)
    if ints.endswith("[pyarrow]"):
        pytest.importorskip("pyarrow")
    raw = pd.DataFrame({"k": [1, 2, 3], "j": [4, 5, 6]}).astype(ints)
    plain, tracked = raw.copy(), lumarq.track(raw, ProvenanceTracker(), "T", protected=["k"])
    write(plain, value)
    write(tracked, value)
    tm.assert_frame_equal(lumarq.untrack(tracked), plain)
    assert tracked["k"].dtype == lumarq.ProvenanceDtype(
        "float64" if ints == "int64" else ints)
    assert tracked["k"].prov.tainted.all() and not tracked["j"].prov.tainted.any()


@pytest.mark.parametrize("kw", [{"include": "number"}, {"include": object}, {"include": "timedelta"},
                                {"exclude": "number"}, {"include": ["number", "bool"]},
                                {"include": "number", "exclude": "timedelta"}])
def test_select_dtypes_picks_the_columns_plain_pandas_picks(kw):
    """pandas alone missed timedelta columns of the dtype for "number" and text ones for object,
    so model inputs picked by type silently lost columns."""
    raw = pd.DataFrame({"i": [1, 2], "td": pd.to_timedelta([1, 2], unit="h"), "s": ["a", "b"],
                        "o": pd.Series(["a", None], dtype=object), "b": [True, False]})
    tracked = lumarq.track(raw, ProvenanceTracker(), "T")
    tracked["plain"] = [0.5, 1.5]
    raw["plain"] = [0.5, 1.5]
    assert list(tracked.select_dtypes(**kw).columns) == list(raw.select_dtypes(**kw).columns)
    own = tracked.select_dtypes(include=[lumarq.ProvenanceDtype("int64")])
    assert list(own.columns) == ["i"]


ROWWISE = {
    "str.lower": lambda d: d["sex"].str.lower(),
    "str.lower == 'male'": lambda d: d["sex"].str.lower() == "male",
    "str.split expand": lambda d: d["sex"].str.split("a", expand=True),
    "str[0]": lambda d: d["sex"].str[0],
    "str.len": lambda d: d["sex"].str.len(),
    "dt.year": lambda d: d["dob"].dt.year,
    "dt.strftime": lambda d: d["dob"].dt.strftime("%Y"),
    "amount * str test": lambda d: d["amt"] * (d["sex"].str.lower() == "male"),
    # pd.to_datetime / pd.to_timedelta convert row by row too (they gave plain values).
    "to_datetime of text": lambda d: pd.to_datetime(d["dob"].dt.strftime("%Y-%m-%d")),
    "to_timedelta": lambda d: pd.to_timedelta(d["dob"].dt.year, unit="D"),
    "frame isin": lambda d: d[["sex", "dob"]].isin(["Male"]),
}


@pytest.mark.parametrize("case", list(ROWWISE))
def test_str_and_dt_results_keep_each_rows_words(case):
    """.str and .dt of a column of the dtype gave plain values (pandas 2.2 refused .str), so a
    score computed from a protected column's normalised text read clean."""
    raw = pd.DataFrame({"sex": ["Male", "female", None], "amt": [1.0, 2.0, 3.0],
                        "dob": pd.to_datetime(["1980-01-02", "1990-05-06", None])})
    tracked = lumarq.track(raw, ProvenanceTracker(), "T", protected=["sex", "dob"])
    got, want = ROWWISE[case](tracked), ROWWISE[case](raw)
    cols = [got] if isinstance(got, pd.Series) else [got[c] for c in got.columns]
    assert all(c.prov.tainted.all() for c in cols)
    if isinstance(want, pd.DataFrame):
        tm.assert_frame_equal(lumarq.untrack(got), want)
    else:
        tm.assert_series_equal(lumarq.untrack(got), want)


@pytest.mark.parametrize("values", [[1, 2, 3], [0.5, None, 2.0], ["a", "b", None],
                                    pd.to_datetime(["2020-01-01", None, "2021-01-01"])])
def test_infer_objects_types_tracked_objects_as_plain_pandas_types_them(values):
    # pandas infers only its own object columns: tracked objects stayed objects (and a tracked
    # row added by label widened float columns into objects)
    plain = pd.DataFrame({"v": values, "other": [True, False, True]})
    tracked = lumarq.track(plain, ProvenanceTracker(), "T", protected=["v"])
    # objects of the dtype, as a concatenation with flags gives them
    frames = [pd.DataFrame({"o": pd.concat([d["v"], d["other"]], ignore_index=True).iloc[:3],
                            "f": [0.5, 1.5, 2.5]}) for d in (plain, tracked)]
    assert frames[1]["o"].dtype == lumarq.ProvenanceDtype(object)
    for got, want in ((frames[1].infer_objects(), frames[0].infer_objects()),
                      (frames[1]["o"].infer_objects(), frames[0]["o"].infer_objects())):
        tm.assert_equal(lumarq.untrack(got), want)
        col = got["o"] if isinstance(got, pd.DataFrame) else got
        assert isinstance(col.dtype, lumarq.ProvenanceDtype) and col.prov.tainted.all()
    assert frames[1]["o"].dtype == lumarq.ProvenanceDtype(object)  # left as it was


@pytest.mark.parametrize("row", ["a row of the frame", "list", "dict"])
@pytest.mark.parametrize("kind", ["Int64", "UInt8", "int64[pyarrow]", "Arrow text",
                                  "large_string[pyarrow]"])
def test_a_row_added_by_a_new_label_keeps_the_columns_tracked(kind, row):
    # pandas 3 casts the columns the new row widened back to their type through the array:
    # nullable and Arrow columns turned plain, every row's word lost
    if "rrow" in kind:
        pa = pytest.importorskip("pyarrow")
        kind = pd.ArrowDtype(pa.string()) if kind == "Arrow text" else kind
    values = ["a", "b"] if isinstance(kind, pd.ArrowDtype) else [1, 2]
    raw = pd.DataFrame({"k": pd.array(values, dtype=kind), "x": [0.5, 1.5]})
    plain, tracked = raw.copy(), lumarq.track(raw, DAGTracker(), "T", protected=["k"])
    for d in (plain, tracked):
        d.loc[9] = {"a row of the frame": d.loc[0], "list": [d["k"].iloc[0], 2.5],
                    "dict": {"k": d["k"].iloc[0], "x": 2.5}}[row]
    tm.assert_frame_equal(lumarq.untrack(tracked), plain)
    for c in ("k", "x"):
        assert isinstance(tracked[c].dtype, lumarq.ProvenanceDtype)
        assert (tracked[c].prov.nodes[:2] >= 0).all()
    assert tracked["k"].prov.tainted[:2].all()


@pytest.mark.parametrize("value", ["first", None])
@pytest.mark.parametrize("kind", ["Int64", "Float64", "int64[pyarrow]", "large_string[pyarrow]"])
def test_a_row_added_to_a_series_by_a_new_label_keeps_its_type_and_words(kind, value):
    # pandas 3 types the new value through the array: a nullable or Arrow column became plain
    # (objects, numpy ints) or other text, every row's word lost
    if "pyarrow" in kind:
        pytest.importorskip("pyarrow")
    values = ["a", "b"] if "string" in kind else [1, 2]
    plain = pd.Series(pd.array(values, dtype=kind), index=[3, 4], name="k")
    tracked = lumarq.track(plain, DAGTracker(), "T", protected=True)
    plain, new = plain.copy(), (values[0] if value == "first" else None)
    plain[9] = new
    tracked[9] = new
    tm.assert_series_equal(lumarq.untrack(tracked), plain)
    assert tracked.prov.tainted[:2].all() and tracked.prov.words[2] == 0
    assert (tracked.prov.nodes[:2] >= 0).all() and tracked.prov.nodes[2] == -1
