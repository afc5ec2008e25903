"""pandas' own extension-array conformance tests, run against ProvenanceDtype.

The arrays carry real tracked words, so every base test also moves words through pandas.
Each skip or expected failure states its reason (they are listed in docs/dtype.md).
"""

from __future__ import annotations

import numpy as np
import pandas as pd
import pandas._testing as tm
import pytest

from pandas.tests.extension import base
from pandas.tests.extension.conftest import *  # noqa: F401,F403  (the fixtures base tests use)

# Fixtures the base tests use that live in pandas' top-level conftest (which ones moved
# between the two varies with the pandas version).
import pandas.conftest as _pandas_fixtures  # noqa: E402

for _name in ("all_arithmetic_operators", "all_boolean_reductions", "all_numeric_accumulations",
              "all_numeric_reductions", "all_reductions", "comparison_op", "sort_by_key",
              "na_action", "skipna"):
    if _name not in globals() and hasattr(_pandas_fixtures, _name):
        globals()[_name] = getattr(_pandas_fixtures, _name)

import lumarq
from lumarq.utilities.vantor32 import ProvenanceTracker

PANDAS_VERSION = tuple(int(p) for p in pd.__version__.split(".")[:2])
# The base tests expect `data` of 10 rows from pandas 3.1 on, of 100 before.
N = 10 if PANDAS_VERSION >= (3, 1) else 100


def tracked(values, name="x"):
    """A ProvenanceArray of `values` whose words come from a real tracker."""
    frame = pd.DataFrame({name: np.asarray(values, dtype=np.float64)})
    return lumarq.track(frame, ProvenanceTracker(), "T", protected=[name])[name].array

if "na_action" not in globals():  # pandas 2.2 defines it per test module

    @pytest.fixture(params=[None, "ignore"])
    def na_action(request):
        return request.param


@pytest.fixture
def dtype():
    return lumarq.ProvenanceDtype("float64")


@pytest.fixture
def data():
    return tracked(np.arange(1, N + 1) * 1.5)


@pytest.fixture
def data_for_twos():
    return tracked(np.full(N, 2.0))


@pytest.fixture
def data_missing():
    return tracked([np.nan, 1.0])


@pytest.fixture
def data_for_sorting():
    return tracked([1.0, 2.0, 0.0])


@pytest.fixture
def data_missing_for_sorting():
    return tracked([1.0, np.nan, 0.0])


@pytest.fixture
def na_cmp():
    return lambda x, y: pd.isna(x) and pd.isna(y)


@pytest.fixture
def data_for_grouping():
    return tracked([1.0, 1.0, np.nan, np.nan, 0.0, 0.0, 1.0, 2.0])


class TestProvenanceArray(base.ExtensionTests):
    divmod_exc = None
    series_scalar_exc = None
    frame_scalar_exc = None
    series_array_exc = None

    def _get_expected_exception(self, op_name, obj, other):
        return None

    def _supports_reduction(self, ser, op_name):
        return True

    def _supports_accumulation(self, ser, op_name):
        return True

    def check_reduce(self, ser, op_name, skipna):
        kwargs = {} if op_name == "count" else {"skipna": skipna}
        result = getattr(ser, op_name)(**kwargs)
        expected = getattr(lumarq.untrack(ser), op_name)(**kwargs)
        tm.assert_almost_equal(result, expected)

    def check_accumulate(self, ser, op_name, skipna):
        result = lumarq.untrack(getattr(ser, op_name)(skipna=skipna))
        expected = getattr(lumarq.untrack(ser), op_name)(skipna=skipna)
        tm.assert_series_equal(result, expected)

    def _cast_pointwise_result(self, op_name, obj, other, pointwise_result):
        # Results of arithmetic and comparisons stay tracked: prov[<dtype of plain pandas>].
        plain = lumarq.untrack(pointwise_result) if isinstance(
            pointwise_result, pd.Series) else pointwise_result
        return plain

    def check_opname(self, ser, op_name, other):
        op = self.get_op_from_name(op_name)
        result = op(ser, other)
        plain_other = lumarq.untrack(other) if isinstance(other, pd.Series) else other
        expected = op(lumarq.untrack(ser), plain_other)
        tm.assert_equal(lumarq.untrack(result), expected)
        dtypes = result.dtypes if isinstance(result, pd.DataFrame) else [result.dtype]
        assert all(isinstance(d, lumarq.ProvenanceDtype) for d in dtypes)

    def _compare_other(self, ser, data, op, other):
        result = op(ser, other)
        plain_other = lumarq.untrack(other) if isinstance(other, pd.Series) else other
        expected = op(lumarq.untrack(ser), plain_other)
        pd.testing.assert_series_equal(lumarq.untrack(result), expected)

    def test_divmod_series_array(self, data, data_for_twos):
        ser = pd.Series(data)
        for res, exp in zip(divmod(ser, data), divmod(lumarq.untrack(ser), lumarq.untrack(data))):
            pd.testing.assert_series_equal(lumarq.untrack(res), exp)

    def test_divmod(self, data):
        ser = pd.Series(data)
        for res, exp in zip(divmod(ser, 1), divmod(lumarq.untrack(ser), 1)):
            pd.testing.assert_series_equal(lumarq.untrack(res), exp)

    @pytest.mark.xfail(raises=AssertionError,
                       reason="reductions give plain values by design: the keepdims result of a "
                       "frame reduction is a plain array, the base test expects the array's "
                       "own dtype")
    def test_reduce_frame(self, data, all_numeric_reductions, skipna):
        super().test_reduce_frame(data, all_numeric_reductions, skipna)

    @pytest.mark.xfail(PANDAS_VERSION < (3, 0), strict=True,
                       reason="a tracked array maps into its own dtype (each row keeps its "
                       "word); pandas 2.2's base test expects a numpy array")
    def test_map(self, data_missing, na_action):
        super().test_map(data_missing, na_action)

    def test_concat_mixed_dtypes(self, data):
        # Where plain pandas falls back to objects the result is objects of the dtype (the base
        # test expects plain objects, which drop the rows' words): the values are plain pandas'.
        df1 = pd.DataFrame({"A": data[:3]})
        df2 = pd.DataFrame({"A": [1, 2, 3]})
        df3 = pd.DataFrame({"A": ["a", "b", "c"]}).astype("category")
        for parts in ([df1, df2, df3], [df1, df2.astype(object)]):
            for frames in (True, False):
                objs = parts if frames else [x["A"] for x in parts]
                result = pd.concat(objs)
                tm.assert_equal(lumarq.untrack(result), pd.concat([x.astype(object) for x in objs]))
                col = result["A"] if frames else result
                assert col.dtype == lumarq.ProvenanceDtype(object)
                np.testing.assert_array_equal(col.prov.words[:3], data[:3]._words)
                assert not col.prov.words[3:].any()

    @pytest.mark.xfail(reason="Series.combine applies a Python function per element: plain, "
                       "untracked values by design")
    def test_combine_add(self, data_repeated):
        super().test_combine_add(data_repeated)

    # A rank depends on every row, so ranks carry the column's words; the base tests (pandas
    # 3) compare plain float64 values.
    @pytest.fixture
    def plain_ranks(self, monkeypatch):
        rank = pd.Series.rank

        def untracked(ser, *args, **kwargs):
            result = rank(ser, *args, **kwargs)
            assert isinstance(result.dtype, lumarq.ProvenanceDtype)
            return lumarq.untrack(result)

        monkeypatch.setattr(pd.Series, "rank", untracked)

    @pytest.mark.skipif(not hasattr(base.ExtensionTests, "test_rank"),
                        reason="pandas 2.2 has no extension rank tests")
    @pytest.mark.parametrize("ascending", [True, False])
    def test_rank(self, data_for_sorting, ascending, plain_ranks):
        super().test_rank(data_for_sorting, ascending)

    @pytest.mark.skipif(not hasattr(base.ExtensionTests, "test_rank"),
                        reason="pandas 2.2 has no extension rank tests")
    @pytest.mark.parametrize("method", ["average", "min"])
    def test_rank_method(self, data_for_sorting, method, plain_ranks):
        super().test_rank_method(data_for_sorting, method)

    @pytest.mark.skipif(not hasattr(base.ExtensionTests, "test_rank"),
                        reason="pandas 2.2 has no extension rank tests")
    @pytest.mark.parametrize("na_option", ["keep", "top", "bottom"])
    def test_rank_missing(self, data_missing_for_sorting, na_option, plain_ranks):
        super().test_rank_missing(data_missing_for_sorting, na_option)

    @pytest.mark.skip(reason="plotting needs matplotlib, which is not a test dependency")
    def test_EA_types(self):
        pass


