"""Stored-function procedures in Python syntax: the front end over CPython's
own parser, its refusals with their positions, and a differential check of
the interpreter against Python running the same `def`."""

import math
import random
import sys

import pytest

import orvane
from orvane import _native


def test_listing_of_a_small_function():
    assert _native._proc_listing("def f(a, b): return a // b") == (
        "LoadLocal(0) LoadLocal(1) FloorDiv Return LoadConst(0) Return"
    )


@pytest.mark.parametrize(
    "source, position, message",
    [
        ("x = 1\n", (1, 0), "a procedure is exactly one `def name(...):` \u2014 nothing else at module level"),
        ("def f(:\n", (1, 6), "syntax error: "),
        ("def f():\n\treturn '\u00e9' + q\n", (2, 14), "undefined variable `q`"),
        ("def f(a, b):\n    return a is b\n", (2, 11), "`is` is only supported against None"),
        ("def f(a):\n    return db.query(a)\n", (2, 20), "SQL must be a string literal \u2014 it is compiled once"),
        ("def f():\n    return 9223372036854775808\n", (2, 11), "integer literal out of i64 range"),
        ("def f():\n    return 2j\n", (2, 11), "literal Complex(0.0, 2.0) is not supported"),
        # The parser's own give-up on deep nesting carries no text of its own.
        ("def f(x):\n    return " + "-" * 100000 + "x\n", (1, 0),
         "syntax error: maximum nesting depth exceeded while reading the procedure"),
    ],
)
def test_refusals_are_programming_errors_with_positions(source, position, message):
    with pytest.raises(orvane.ProgrammingError) as info:
        _native._proc_listing(source)
    text = str(info.value)
    assert "proc(py) compile error at line %d, column %d: " % position in text
    assert message in text


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="type parameters parse from 3.12 on")
def test_type_parameters_are_syntax_errors_before_3_12():
    with pytest.raises(orvane.ProgrammingError) as info:
        _native._proc_listing("def f[T](x): return x\n")
    assert "syntax error: " in str(info.value)


@pytest.mark.skipif(sys.version_info < (3, 12), reason="type parameters parse from 3.12 on")
def test_type_parameters_are_refused_from_3_12():
    with pytest.raises(orvane.ProgrammingError) as info:
        _native._proc_listing("def f[T](x): return x\n")
    assert "line 1, column 0: type parameters are not supported" in str(info.value)


INT_FUNCTIONS = [
    "def f(a, b):\n    return a + b * 3 - a\n",
    "def f(a, b):\n    return a // b\n",
    "def f(a, b):\n    return a % b\n",
    "def f(a, b):\n    return a / b\n",
    "def f(a, b):\n    if a < b and not a == 0:\n        return a\n    elif a >= b or b != 3:\n        return b\n    return -a\n",
    "def f(a, b):\n    s = 0\n    i = 0\n    while i < 20:\n        i += 1\n        if i % 3 == 0:\n            continue\n        s += a - i\n        if s > b:\n            break\n    return s\n",
    "def f(a, b):\n    return a and b or a\n",
]
FLOAT_FUNCTIONS = [
    "def f(a, b):\n    return a * b - a / 3.0\n",
    "def f(a, b):\n    return a // b\n",
    "def f(a, b):\n    return a % b\n",
    "def f(a, b):\n    return a <= b\n",
]
TEXT_FUNCTIONS = [
    "def f(a, b):\n    return a + b\n",
    "def f(a, b):\n    return len(a + b)\n",
    "def f(a, b):\n    if len(a) > 0:\n        return a + b + a\n    return len(b) - len(a)\n",
    "def f(a, b):\n    return a < b\n",
]
BOOL_FUNCTIONS = [
    "def f(a, b):\n    return a and not b\n",
    "def f(a, b):\n    return a == b or a is None\n",
]


def run_python(source, args):
    scope = {}
    exec(source, scope)
    return scope["f"](*args)


def in_common_domain(value):
    if isinstance(value, bool):
        return True
    if isinstance(value, int):
        return -(2**63) <= value < 2**63
    if isinstance(value, float):
        return not math.isnan(value) and not math.isinf(value)
    return True


def check(source, args):
    try:
        expected = run_python(source, args)
    except ZeroDivisionError:
        with pytest.raises(orvane.Error):
            _native._proc_call(source, args)
        return
    if not in_common_domain(expected):
        return
    got = _native._proc_call(source, args)
    if isinstance(expected, float):
        assert got == pytest.approx(expected, rel=0, abs=0), (source, args, got, expected)
    else:
        assert got == expected and type(got) is type(expected), (source, args, got, expected)


def test_the_interpreter_agrees_with_python():
    rng = random.Random(20261214)
    small = [0, 1, -1, 2, 3, -7]
    extremes = [2**62, -(2**63), 2**63 - 1]
    for source in INT_FUNCTIONS:
        # Operands whose intermediate results could pass 64 bits are kept
        # to functions without such intermediates.
        pool = small + extremes if "*" not in source and "+" not in source else small
        for _ in range(40):
            a = rng.choice(pool + [rng.randint(-1000, 1000)])
            b = rng.choice(pool + [rng.randint(-1000, 1000)])
            check(source, (a, b))
    for source in FLOAT_FUNCTIONS:
        for _ in range(40):
            check(source, (rng.uniform(-1e6, 1e6), rng.choice([0.0, -0.5, 2.5, rng.uniform(-100, 100)])))
    alphabet = "ab\u00e9\u4e2d"
    for source in TEXT_FUNCTIONS:
        for _ in range(30):
            a = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 4)))
            b = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 4)))
            check(source, (a, b))
    for source in BOOL_FUNCTIONS:
        for a in (True, False):
            for b in (True, False):
                check(source, (a, b))


def test_a_text_doubling_loop_runs_out_of_memory_not_the_host():
    source = "def f(s):\n    while True:\n        s = s + s\n"
    with pytest.raises(orvane.Error) as info:
        _native._proc_call(source, ("x",))
    assert "memory" in str(info.value).lower()


@pytest.mark.parametrize("terms", [1500, 100000])
def test_deeply_nested_source_is_a_syntax_error_not_a_crash(terms):
    with pytest.raises(orvane.ProgrammingError) as info:
        _native._proc_listing("def f(x): return " + "+".join(["x"] * terms))
    assert "line 1, column 0: syntax error: " in str(info.value)
