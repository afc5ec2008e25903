"""No false CLEAN, checked against the data itself: a value that changes when the protected
columns are shuffled was computed from them, so its row must read tainted."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import pytest

import lumarq
from lumarq.utilities.vantor32 import ProvenanceTracker
from lumarq.utilities.vantor32_dag import DAGTracker


def frame(seed=0):
    rng = np.random.default_rng(seed)
    n = 40
    age = rng.integers(18, 70, n).astype(float)
    age[[3, 17]] = np.nan
    return pd.DataFrame({
        "age": age,
        "sex": rng.choice(["f", "m"], n),
        "income": rng.normal(50, 10, n).round(1),
        "k": rng.integers(1, 5, n),
        "when": pd.date_range("2024-01-01", periods=n, freq="9h"),
    }, index=[f"r{i}" for i in range(n)])


def _assigned(write, column="income"):
    """A step that writes in place into a copy and gives the column (or, for None, the frame)."""
    def step(d):
        d = d.copy()
        out = write(d)
        return out if out is not None else (d if column is None else d[column])
    return step


def _series_written(write):
    def step(d):
        s = d["income"].copy()
        write(s, d)
        return s
    return step


# Assignments into rows a protected condition chose (pandas hands the array plain positions).
ASSIGNMENTS = {
    "loc by a condition": _assigned(lambda d: d.loc.__setitem__((d["age"] > 40, "income"), 0.0)),
    "a new column by loc": _assigned(
        lambda d: d.loc.__setitem__((d["sex"] == "f", "flag"), 1.0), "flag"),
    "rows of a frame": lambda d: (lambda x: x.__setitem__(d["sex"] == "m", 0) or x)(
        d[["income", "k"]].copy()),
    "item assignment": _series_written(lambda s, d: s.__setitem__(d["age"] > 40, 0.0)),
    "where in place": _series_written(lambda s, d: s.where(d["age"] > 40, 0.0, inplace=True)),
}

STEPS = {
    "arithmetic": lambda d: d["income"] / d["age"],
    "comparison times a column": lambda d: d["income"] * (d["sex"] == "f"),
    "where": lambda d: d["income"].where(d["age"] > 40, 0.0),
    "mask, frame": lambda d: d[["income", "k"]].mask(d["sex"] == "m", -1, axis=0),
    "case_when": lambda d: d["income"].case_when([(d["age"] < 30, 1.0), (d["sex"] == "m", 2.0)]),
    "clip by a bound": lambda d: d["income"].clip(upper=d["age"]),
    "map": lambda d: d["sex"].map({"f": 1.0, "m": 0.0}) * d["income"],
    "apply per row": lambda d: d.apply(lambda r: r["income"] if r["sex"] == "f" else 0, axis=1),
    "bin numbers": lambda d: pd.cut(d["age"], [0, 30, 50, 100], labels=False),
    "quantile bins": lambda d: pd.qcut(d["age"], 3, labels=False),
    "group mean": lambda d: d.groupby("sex")["income"].mean(),
    "group transform": lambda d: d["income"] - d.groupby("sex")["income"].transform("mean"),
    "group transform by a function": lambda d: d["income"] - d.groupby("sex")["income"].transform(
        lambda x: x.mean()),
    "group covariance": lambda d: d.groupby("sex")[["income", "k"]].cov(),
    "group shift": lambda d: d.groupby("sex")["income"].shift(1),
    "group ffill": lambda d: d.groupby("sex")["age"].ffill(),
    "group apply per member": lambda d: d.groupby("sex", group_keys=False)["income"].apply(
        lambda x: x / x.sum()),
    "group by a computed key": lambda d: d.groupby(d["age"] > 40)["income"].sum(),
    "value counts": lambda d: d[d["k"] > 2]["sex"].value_counts(),
    "group value counts in bins": lambda d: d.groupby("k")["age"].value_counts(bins=[0, 40, 100]),
    "crosstab": lambda d: pd.crosstab(d["sex"], d["k"]),
    "crosstab of values": lambda d: pd.crosstab(d["sex"], d["k"], values=d["income"], aggfunc="sum"),
    "rank": lambda d: d["age"].rank(),
    "rolling": lambda d: d["age"].rolling(3, min_periods=1).mean(),
    "dummies": lambda d: pd.get_dummies(d["sex"], dtype=float),
    "row maximum": lambda d: d[["age", "income"]].max(axis=1),
    "replace then arithmetic": lambda d: d["sex"].replace({"f": "fem"}).str.len() + d["k"],
    "fillna by the protected column": lambda d: d["age"].where(d["k"] > 2).fillna(d["age"]),
    # chosen by whether a protected value was missing (plain masks; a filled or updated row
    # kept only the other side's word)
    "where age is known": lambda d: d["income"].where(d["age"].notna(), 0.0),
    "fillna of the protected column": lambda d: d["age"].fillna(d["income"]),
    "combine_first": lambda d: d["age"].where(d["k"] > 2).combine_first(d["income"]),
    "update": _series_written(lambda s, d: s.update(d["age"].where(d["k"] > 2))),
    # a string and an object column concatenate to objects (kept rows lost their words)
    "combine_first of text kinds": lambda d: d["sex"].where(d["k"] > 2).astype(
        "string").combine_first(d["k"].astype(str).astype(object)),
    # subtypes plain pandas joins as objects (the rows came back plain, their words lost)
    "concat of flags and ints": lambda d: pd.concat([d["age"] > 40, d["k"]], ignore_index=True),
    "concat of numbers and text": lambda d: pd.concat([d["k"], d["sex"]], ignore_index=True),
    "concat of dates and durations": lambda d: pd.concat(
        [d["when"], d["when"] - d["when"].min()], ignore_index=True),
    "numbers and text transposed": lambda d: d[["income", "sex"]].T,
    # plain pandas gives objects where the columns' common type is not numpy's (it gave Float64)
    "nullable ints and floats transposed": lambda d: d[["k", "age"]].astype({"k": "Int64"}).T,
    "combine_first of frames, more rows": lambda d: d[["age"]].combine_first(
        d[["income"]].rename(columns={"income": "age"}).reindex([*d.index, "extra"])),
    # numbers met by dates: pandas' frame step marks the missing cells otherwise than the
    # Series' (NaT for NaN), and its own object column had lost the rows' words
    "combine_first of frames of numbers and dates": lambda d: d[["age"]].combine_first(
        d[["when"]].rename(columns={"when": "age"}).iloc[::2]),
    "update of missing rows only": _assigned(lambda d: d.update(
        d[["income"]].rename(columns={"income": "age"}), overwrite=False), "age"),
    "update by a filter": _assigned(lambda d: d.update(
        d[["income"]].rename(columns={"income": "age"}), filter_func=lambda a: a > 40), "age"),
    "count along rows": lambda d: d[["age", "income"]].count(axis=1),
    "index map": lambda d: pd.Series(d.set_index("sex").index.map({"f": 1.0, "m": 0.0}),
                                     index=d.index),
    # bins chosen by protected dates (their words did not join)
    "resample on a date column": lambda d: d.resample("2D", on="when")["income"].sum(),
    "resample of a date index": lambda d: d.set_index("when")["income"].resample("3D").mean(),
    "groupby date bins": lambda d: d.groupby(pd.Grouper(key="when", freq="2D"))["k"].max(),
    "resample per group": lambda d: d.set_index("when").groupby("sex")["income"].resample("2D").sum(),
    "resample per group, no group keys": lambda d: d.set_index("when").groupby(
        "sex", group_keys=False)["income"].resample("2D").sum().reset_index(drop=True),
    **ASSIGNMENTS,
}


@pytest.mark.parametrize("tracker_cls", [ProvenanceTracker, DAGTracker])
@pytest.mark.parametrize("step", STEPS)
def test_a_value_that_moves_with_the_protected_columns_reads_tainted(step, tracker_cls):
    raw = frame()
    shuffled = raw.copy()
    order = np.random.default_rng(1).permutation(len(raw))
    for c in ("age", "sex", "when"):
        shuffled[c] = raw[c].to_numpy()[order]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = STEPS[step](lumarq.track(raw, tracker_cls(), "L", protected=["age", "sex", "when"]))
        plain, moved = STEPS[step](raw), STEPS[step](shuffled)
    if isinstance(plain, pd.Series):
        out, plain, moved = out.to_frame(), plain.to_frame(), moved.to_frame()
    pd.testing.assert_frame_equal(lumarq.untrack(out), plain)
    changed = 0
    for c in plain.columns:
        common = plain.index.intersection(moved.index)
        if c not in moved.columns or not len(common):
            continue
        a, b = plain.loc[common, c], moved.loc[common, c]
        differs = ~((a.astype(object).to_numpy() == b.astype(object).to_numpy())
                    | (a.isna().to_numpy() & b.isna().to_numpy()))
        col = out[c]
        assert isinstance(col.dtype, lumarq.ProvenanceDtype), c
        tainted = pd.Series(col.prov.tainted, index=out.index).loc[common].to_numpy()
        assert tainted[differs].all(), (c, list(common[differs & ~tainted])[:5])
        changed += int(differs.sum())
    assert changed  # the step does depend on the protected columns


@pytest.mark.parametrize("dag", [False, True])
@pytest.mark.parametrize("step", ["loc by a condition", "rows of a frame", "item assignment",
                                  "where in place"])
def test_the_positional_containers_count_an_assignments_condition(step, dag):
    from lumarq.utilities.vantor32 import wrap_dataframe
    from lumarq.utilities.vantor32_dag import wrap_dataframe_dag

    raw = frame().drop(columns="when")
    t = DAGTracker() if dag else ProvenanceTracker()
    out = ASSIGNMENTS[step]((wrap_dataframe_dag if dag else wrap_dataframe)(
        raw, t, "L", protected=["age", "sex"]))
    plain = ASSIGNMENTS[step](raw)
    np.testing.assert_array_equal(np.asarray(out, dtype=float), np.asarray(plain, dtype=float))
    columns = [out] if isinstance(out, pd.Series) else [out[c] for c in out.columns]
    for col in columns:  # every row's value was kept or written by the protected condition
        assert all(t.is_tainted(int(w)) for w in col._prov), col.name


@pytest.mark.parametrize("form", ["item", "loc"])
def test_the_assignment_hooks_keep_pandas_chained_assignment_warning(form):
    # pandas tells a chained assignment (which writes nothing under copy-on-write) by the
    # caller's frame and reference counts: the hooks must sit below those checks.
    def chained(d, key):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            if form == "item":
                d["income"][key] = 0.0
            else:
                d["income"].loc[key] = 0.0
        return [(w.category, w.filename) for w in caught]

    raw = frame()
    plain = chained(raw.copy(), raw["age"] > 40)
    assert plain and {f for _, f in plain} == {__file__}
    # A tracked frame with a plain key and with a tracked condition warns as pandas does for it.
    track = lambda: lumarq.track(raw, ProvenanceTracker(), "L", protected=["age"])  # noqa: E731
    expected = chained(track(), raw["age"] > 40)
    tracked = track()
    assert expected and chained(tracked, tracked["age"] > 40) == expected
    assert {f for _, f in expected} == {__file__}


@pytest.mark.parametrize("form", ["item", "loc", "frame rows", "where in place", "clip in place"])
def test_a_condition_under_another_tracker_is_refused_before_anything_is_written(form):
    raw = frame()
    d = lumarq.track(raw, ProvenanceTracker(), "L")
    other = lumarq.track(raw, ProvenanceTracker(), "M", protected=["age"])
    cond = other["age"] > 40
    s = d["income"].copy()
    write = {"item": lambda: s.__setitem__(cond, 0.0),
             "loc": lambda: d.loc.__setitem__((cond, "income"), 0.0),
             "frame rows": lambda: d.__setitem__(cond, 0),
             "where in place": lambda: s.where(cond, 0.0, inplace=True),
             "clip in place": lambda: s.clip(upper=other["age"], inplace=True)}[form]
    with pytest.raises(ValueError, match="different trackers"):
        write()
    pd.testing.assert_frame_equal(lumarq.untrack(d), raw)
    pd.testing.assert_series_equal(lumarq.untrack(s), raw["income"])


@pytest.mark.parametrize("tracker_cls", [ProvenanceTracker, DAGTracker])
def test_an_assignment_by_a_condition_gives_the_words_mask_gives(tracker_cls):
    d = lumarq.track(frame(), tracker_cls(), "L", protected=["age"])
    cond = d["age"] > 40
    expected = d["income"].mask(cond, 0.0)
    s, f, g, h = d["income"].copy(), d.copy(), d[["income", "k"]].copy(), d["income"].copy()
    s[cond] = 0.0
    f.loc[cond, "income"] = 0.0
    g[cond] = 0.0
    h.loc[cond] = 0.0
    for got in (s, f["income"], g["income"], h):
        pd.testing.assert_series_equal(lumarq.untrack(got), lumarq.untrack(expected))
        np.testing.assert_array_equal(got.prov.words, expected.prov.words)
