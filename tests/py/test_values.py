"""Python values to engine values and back, and the DB-API adaptation."""
import datetime as dt
import decimal

import pytest

import orvane
import orvane._native as native

UTC = dt.timezone.utc


class IntSub(int):
    pass


class StrSub(str):
    pass


# (parameter, kind on the native path, value read back)
NATIVE_BIND = [
    (None, "null", None),
    (True, "bool", True),
    (False, "bool", False),
    (1, "int64", 1),
    (IntSub(7), "int64", 7),
    (-(2**63), "int64", -(2**63)),
    (1.5, "float64", 1.5),
    ("héllo", "text", "héllo"),
    (StrSub("s"), "text", "s"),
    ("", "text", ""),
    (b"\x00\xff", "blob", b"\x00\xff"),
    (b"", "blob", b""),
    (bytearray(b"ab"), "blob", b"ab"),
    (bytearray(), "blob", b""),
    (memoryview(b"xyz"), "blob", b"xyz"),
    (memoryview(b""), "blob", b""),
    (dt.datetime(2024, 1, 1), "timestamp", dt.datetime(2024, 1, 1, tzinfo=UTC)),
    (
        dt.datetime(2024, 1, 1, 12, 0, tzinfo=dt.timezone(dt.timedelta(hours=2))),
        "timestamp",
        dt.datetime(2024, 1, 1, 10, 0, tzinfo=UTC),
    ),
    (
        dt.datetime(1969, 12, 31, 23, 59, 59, 999999),
        "timestamp",
        dt.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC),
    ),
]


@pytest.mark.parametrize("value,kind,back", NATIVE_BIND)
def test_parameters_bind_as_their_engine_kind(value, kind, back):
    got = native._bind((value,), False)
    assert got == [(kind, back)]
    assert type(got[0][1]) is type(back)


def test_dbapi_path_binds_bool_as_int():
    assert native._bind((True, False, 1), True) == [("int64", 1), ("int64", 0), ("int64", 1)]
    assert native._bind((True,), False) == [("bool", True)]


# (parameter, exception, text in its message)
REFUSED = [
    (2**63, OverflowError, ""),
    ("\ud800", UnicodeEncodeError, ""),
    ([1, 2], TypeError, "cannot bind <class 'list'> as an orvane parameter"),
    (dt.date(2024, 1, 1), TypeError, "cannot bind <class 'datetime.date'>"),
    (decimal.Decimal("1.5"), TypeError, "cannot bind <class 'decimal.Decimal'>"),
    (object(), TypeError, "(expected None, bool, int, float, str, bytes/bytearray, or datetime)"),
]


@pytest.mark.parametrize("dbapi", [False, True])
@pytest.mark.parametrize("value,exc,text", REFUSED)
def test_unsupported_values_are_refused(value, exc, text, dbapi):
    with pytest.raises(exc) as info:
        native._bind((value,), dbapi)
    assert text in str(info.value)


def test_named_time_zone_without_fixed_offset_is_refused():
    class Floating(dt.tzinfo):
        def utcoffset(self, _):
            return None

    with pytest.raises(TypeError, match="cannot bind"):
        native._bind((dt.datetime(2024, 1, 1, tzinfo=Floating()),), False)


# (params argument, kinds bound)
PARAM_SHAPES = [
    (None, []),
    ((), []),
    ([1, 2], ["int64", "int64"]),
    (("s",), ["text"]),
    ((x for x in (1, "a")), ["int64", "text"]),
]


@pytest.mark.parametrize("dbapi", [False, True])
@pytest.mark.parametrize("params,kinds", PARAM_SHAPES)
def test_parameter_sequences(params, kinds, dbapi):
    if hasattr(params, "__next__"):
        params = (x for x in (1, "a"))
    assert [k for k, _ in native._bind(params, dbapi)] == kinds


@pytest.mark.parametrize("dbapi", [False, True])
@pytest.mark.parametrize(
    "params,exc,text",
    [
        ("ab", TypeError, "params must be a sequence of values (list/tuple), not str or bytes"),
        (b"ab", TypeError, "params must be a sequence of values (list/tuple), not str or bytes"),
        ({"a": 1}, native.ProgrammingError, "named parameters are not supported; pass a sequence"),
        (5, TypeError, ""),
    ],
)
def test_refused_parameter_containers(params, exc, text, dbapi):
    with pytest.raises(exc) as info:
        native._bind(params, dbapi)
    assert text in str(info.value)


def test_mapping_that_is_not_a_dict_is_refused():
    import collections

    with pytest.raises(native.ProgrammingError, match="named parameters"):
        native._bind(collections.OrderedDict(a=1), True)
    with pytest.raises(native.ProgrammingError, match="named parameters"):
        native._bind(collections.ChainMap({"a": 1}), False)


# (micros, datetime read back)
TIMESTAMPS = [
    (0, dt.datetime(1970, 1, 1, tzinfo=UTC)),
    (-1, dt.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC)),
    (1_704_067_200_000_000, dt.datetime(2024, 1, 1, tzinfo=UTC)),
    (-62_135_596_800_000_000, dt.datetime(1, 1, 1, tzinfo=UTC)),
    (253_402_300_799_999_999, dt.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=UTC)),
    (951_782_400_000_000, dt.datetime(2000, 2, 29, tzinfo=UTC)),
]


@pytest.mark.parametrize("micros,expected", TIMESTAMPS)
def test_timestamps_read_back_as_utc_datetimes(micros, expected):
    assert native._timestamp(micros) == expected
    assert native._bind((expected,), False) == [("timestamp", expected)]


@pytest.mark.parametrize(
    "micros,exc",
    [
        (253_402_300_800_000_000, ValueError),
        (-62_135_596_800_000_001, ValueError),
        (2**63 - 1, native.OperationalError),
        (-(2**63), native.OperationalError),
    ],
)
def test_timestamps_outside_the_datetime_range(micros, exc):
    with pytest.raises(exc) as info:
        native._timestamp(micros)
    if exc is native.OperationalError:
        assert str(info.value) == f"stored timestamp out of datetime range: {micros} microseconds"


MSG = "parameter ${} is int64, statement requires timestamp"


# (engine refusals in order, params, runs, success, kinds after)
RETRIES = [
    ([MSG.format(1)], (1_700_000_000_000_000,), 2, True, ["timestamp"]),
    ([MSG.format(2), MSG.format(1)], (1, 2), 3, True, ["timestamp", "timestamp"]),
    ([MSG.format(1)], (1.5,), 1, False, ["float64"]),
    ([MSG.format(3)], (1, 2), 1, False, ["int64", "int64"]),
    ([MSG.format(0)], (1,), 1, False, ["int64"]),
    ([MSG.format(1) + " "], (1,), 1, False, ["int64"]),
    (["parameter $1 is int64, statement requires text"], (1,), 1, False, ["int64"]),
    ([MSG.format(1), MSG.format(1)], (1,), 2, False, ["timestamp"]),
]


@pytest.mark.parametrize("refusals,params,runs,ok,kinds", RETRIES)
def test_integer_parameter_retried_as_timestamp(refusals, params, runs, ok, kinds):
    assert native._timestamp_retry(refusals, params) == (runs, ok, kinds)


class Point:
    def __init__(self, x, y):
        self.x, self.y = x, y


class Conforming:
    def __init__(self, result):
        self.result = result

    def __conform__(self, protocol):
        assert protocol is orvane.PrepareProtocol
        return self.result


class Boom:
    def __conform__(self, protocol):
        raise RuntimeError("no")


def test_dbapi_adaptation_order():
    orvane.register_adapter(Point, lambda p: f"{p.x};{p.y}")
    try:
        assert native._bind((Point(1, 2),), True) == [("text", "1;2")]
        # Only the exact type is looked up.
        class SubPoint(Point):
            pass

        with pytest.raises(TypeError, match="cannot bind"):
            native._bind((SubPoint(1, 2),), True)
        # The native path never adapts.
        with pytest.raises(TypeError, match="cannot bind"):
            native._bind((Point(1, 2),), False)
    finally:
        del orvane.adapters[(Point, orvane.PrepareProtocol)]
    assert native._bind((Conforming("t"),), True) == [("text", "t")]
    with pytest.raises(TypeError, match="cannot bind"):
        native._bind((Conforming(None),), True)
    with pytest.raises(RuntimeError, match="no"):
        native._bind((Boom(),), True)


def test_adapter_that_raises_ends_the_conversion():
    def bad(_):
        raise ValueError("adapter failed")

    orvane.register_adapter(Point, bad)
    try:
        with pytest.raises(ValueError, match="adapter failed"):
            native._bind((1, Point(0, 0)), True)
    finally:
        del orvane.adapters[(Point, orvane.PrepareProtocol)]
