import copy
import warnings

import numpy as np
import pytest

import quarvane.extension as ext

TimeSeries = ext.TimeSeries


@pytest.fixture
def series():
    return TimeSeries({"P0@0": [0, 1, 2, 3], "T1": [-1, -2, -3]}, 1e-10, 5)


def test_construction_pads_sorts_and_indexes_absolutely(series):
    assert series._raw_data[0] == ["P0@0", "T1"]
    assert len(series) == 4
    assert series["T1"].tolist() == [-1, -2, -3, 0]
    assert series["T1"].dtype == np.complex128
    assert series[6] == {"P0@0": 1 + 0j, "T1": -2 + 0j}
    assert series.times.tolist() == [5 * 1e-10, 6 * 1e-10, 7 * 1e-10, 8 * 1e-10]
    assert series.times[2] == 7.000000000000001e-10
    assert str(series) == "Time series with 2 values of length 4"
    assert repr(series) == ('TimeSeries(values={"P0@0": [0j, 1+0j, 2+0j, 3+0j], "T1": [-1+0j, -2+0j, -3+0j, 0j]}, '
                            "time_step=1e-10, time_index=5)")
    keys, raw = series._raw_data
    assert raw.shape == (4, 2) and raw[1, 1] == -2 and raw[3, 0] == 3


def test_keys_are_sorted_bytewise_and_empty_inputs_keep_one_step():
    assert TimeSeries({"b": [1], "a": [2], "B": [3]}, 1.0)._raw_data[0] == ["B", "a", "b"]
    empty = TimeSeries({}, 1.0, 3)
    assert len(empty) == 1 and empty.values == {} and empty[3] == {}
    keys, raw = empty._raw_data
    assert keys == [] and raw.shape == (1, 1) and raw[0, 0] == 0
    assert str(empty) == "Time series with 0 values of length 1"
    zeros = TimeSeries({"a": [], "b": np.array([])}, 1.0)
    assert len(zeros) == 1 and zeros["a"].tolist() == [0] and zeros["b"].tolist() == [0]


def test_numpy_arrays_of_every_numeric_kind_are_accepted():
    values = {"b": np.array([True, False]), "i": np.arange(3, dtype=np.int16), "f": np.array([0.5, 1.5], np.float32),
              "c": np.array([1 - 2j, 3j]), "s": np.arange(6)[::2]}
    s = TimeSeries(values, 1.0)
    assert s["b"].tolist() == [1, 0, 0] and s["i"].tolist() == [0, 1, 2]
    assert s["f"].tolist() == [0.5, 1.5, 0] and s["c"].tolist() == [1 - 2j, 3j, 0] and s["s"].tolist() == [0, 2, 4]


@pytest.mark.parametrize("values, error, message", [
    ([1, 2], TypeError, "'values' must be a dictionary mapping port names to sequences of values."),
    ({1: [1]}, TypeError, "Keys in 'values' must be strings."),
    ({"P0": None}, TypeError, "'values['P0']' cannot be 'None'."),
    ({"P0": 5}, TypeError, "'values['P0']' must be a sequence of numbers."),
    ({"P0": [0, 1, 2, np.zeros(2)]}, RuntimeError, "Cannot convert array 'values['P0'][3]' to complex number."),
    ({"P0": [0, 1, 2, "x"]}, RuntimeError, "Error parsing item 'values['P0'][3]'."),
])
def test_construction_errors_keep_the_previous_series(values, error, message):
    s = TimeSeries({"a": [1]}, 1.0)
    with pytest.raises(error) as info:
        s.__init__(values, 2.0)
    assert str(info.value) == message
    assert s.time_step == 1.0 and s["a"].tolist() == [1]


def test_indexing_errors(series):
    for index in (4, 9, -1):
        with pytest.raises(IndexError, match=r"^TimeSeries index out of range \(index >= 5 and index < 9\)\.$"):
            series[index]
    with pytest.raises(TypeError, match="^Key not found in TimeSeries.$"):
        series["P0"]
    with pytest.raises(TypeError, match="^TimeSeries keys must be strings or integers.$"):
        series[1.5]

    class Index:
        def __index__(self):
            return 7

    assert series[Index()] == {"P0@0": 2, "T1": -3}


def test_sum_of_series_and_concatenation_rules():
    a = TimeSeries({"a": [1, 2, 3]}, 1.0, 0)
    b = TimeSeries({"b": [4, 5]}, 1.0, 3)
    assert a + 0 is a and 0 + a is a
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        joined = sum([a, b])
    assert len(joined) == 5 and joined.time_index == 0
    assert joined["a"].tolist() == [1, 2, 3, 0, 0] and joined["b"].tolist() == [0, 0, 0, 4, 5]
    late = TimeSeries({"b": [4, 5]}, 1.0, 7)
    with pytest.warns(RuntimeWarning, match=r"^'time_index' of second operand \(7\) does not match the end index "
                                            r"of the first \(3\)\.$"):
        assert a + late == joined
    early = TimeSeries({"a": [1, 2, 3, 4]}, 1.0, -10)
    with pytest.warns(RuntimeWarning, match=r"end index of the first \(-6\)"):
        early + late
    with pytest.raises(RuntimeError, match="^Operation can only be performed between TimeSeries objects.$"):
        a + 1
    with pytest.raises(RuntimeError, match="^Operation can only be performed between TimeSeries with equal"):
        a + TimeSeries({"a": [1]}, 2.0, 3)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):
            a + late


def test_equality_tolerances_and_time_step_identity():
    a = TimeSeries({"a": [1, 2]}, 1e-10)
    b = TimeSeries({"a": [1, 2]}, 1e-10 + 1e-25)
    assert a == b and not a != b
    with pytest.raises(RuntimeError, match="equal 'time_step'"):
        a + b
    assert a != TimeSeries({"a": [1, 2]}, 1e-10 + 2e-16)
    assert a != TimeSeries({"a": [1, 2 + 1e-15]}, 1e-10)
    assert a != TimeSeries({"b": [1, 2]}, 1e-10)
    assert a != TimeSeries({"a": [1, 2]}, 1e-10, 1)
    assert (a == 5) is False
    with pytest.raises(TypeError):
        a < b
    with pytest.raises(TypeError):
        hash(a)


def test_copies_and_attributes(series):
    for c in (series.copy(), copy.copy(series), copy.deepcopy(series)):
        assert c == series and c._id != series._id and c is not series
    series.time_index = -3
    assert series.time_index == -3 and series.times[0] == -3e-10 and series[-3]["P0@0"] == 0
    with pytest.raises(TypeError):
        series.time_index = "x"
    with pytest.raises(AttributeError):
        series.time_step = 2.0
    assert set(series.values) == {"P0@0", "T1"} and series.values["P0@0"].tolist() == [0, 1, 2, 3]
    assert series.properties is series.properties and isinstance(series.properties, ext.Properties)
    series.properties = ext.Properties()
    with pytest.raises(TypeError, match="^Value must be an instance of 'Properties'.$"):
        series.properties = 1
    with pytest.raises(RuntimeError, match="^invalid uuid string$"):
        series._id = "nope"


def test_sample_text_forms():
    s = TimeSeries({"a": [2.5 - 1.5j, -2j, 0, complex(-0.0, 1)]}, 1e6)
    assert repr(s) == 'TimeSeries(values={"a": [2.5-1.5j, -2j, 0j, 1j]}, time_step=1e+06, time_index=0)'
