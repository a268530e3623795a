"""Fuzzes the SQL scanner and parameter binding against DuckDB's own scanner and parser.

    python fuzz/fuzz_sql_scanner.py [--seconds N] [--seed S] [--artifacts DIR]

Texts are built from SQL fragments (quotes, comments ended by CR or LF,
dollar quotes with tags beyond ASCII, casts, placeholders glued to words)
and then mutated character by character; values come from a pool of hostile
strings and numbers at the edges of their ranges. Every input must keep:

- ``scan``/``segments`` pieces rejoin to the text;
- a DuckDB token starts at each placeholder, and none inside a literal, quoted
  name or comment the scanner found;
- ``count_statements`` equals DuckDB's count wherever DuckDB parses the text;
- ``bind`` raises nothing but ProgrammingError or DataError;
- a bound text's literals are tokens of their own to DuckDB (the tokens each
  makes alone), the rest of its tokens are those of the text bound with NULL
  values, and its statement count is the text's.

Stops after the given time (default 60 s); on a failure it writes the input
to the artifacts directory, prints how to replay it and exits 1.
"""

from __future__ import annotations

import argparse
import decimal
import json
import os
import random
import sys
import time
import traceback

import duckdb

from binding_oracle import caller_tokens, layout, nbytes, tokens  # tests/python: the checks the tests make
from kova_driver import _sql, dbapi

FRAGMENTS = [
    "?", "?", "?", "? ", " ", "\n", "\r", "\r\n", "\t", "\f", "\v", ",", ";", "(", ")", "-", "+", "*", "/",
    "=", "<", ">", "|", "&", "@", "#", "%", "^", "~", "!", "::", "::int", ":", ":a", ":b", ":=", "select ",
    "E", "e", "U&", "u&", "B", "X", "N", "LIMIT", "AND", "x", "é", "ü1", "日本", "\u00a0", "\u3000", "\ufeff", "$", "$é$", "$$",
    "$a$", "$a1$", "$1", "?1", "1", "1e", "1e5", ".5", "1.", "..", "_", "'", "''", "'a'", "'?'", "'\\'",
    "'--'", '"', '"?"', '""', '"a""b"', "--", "-- ?", "/*", "*/", "/* ? */", "/*/*", "\\", "\x00", "||",
    "[", "]", "{", "}", "`",
]

VALUES = [
    None, True, False, 0, -1, 1, -(2**63), 2**63 - 1, 2**63, 2**64 - 1, 2**64, -(2**63) - 1, 10**39,
    0.0, -0.0, 1.5, -2.5e-300, 5e-324, 1e308, float("nan"), float("-inf"),
    decimal.Decimal("-0"), decimal.Decimal("1E+30"), decimal.Decimal("-1.50"), decimal.Decimal("1E+1000000"),
    decimal.Decimal("NaN"), decimal.Decimal("1" * 40),
    "", "'", "''", "\\", "\\'", "'; select 1; --", "$$", "$é$", "$a$", "*/", "/*", "--", "\r", "\n", "\x00",
    "?", ":a", '"', "E'", "é$é", "'||'", "');--", "\ud800", b"", b"\x00'\\", bytearray(b"ab"),
    object(), [1], {"a": 1},
]


def duckdb_count(text: str) -> int | None:
    try:
        return len(duckdb.extract_statements(text))
    except duckdb.Error:
        return None


def check(template: str, parameters) -> bool:
    """Checks one input; True when bind accepted it with parameters."""
    pieces = _sql.scan(template)
    if "".join(template[p.start:p.end] for p in pieces) != template:
        raise AssertionError("scan pieces do not rejoin to the text")
    if "".join(t for _, t in _sql.segments(template)) != template:
        raise AssertionError("segments do not rejoin to the text")
    # DuckDB's tokenizer skips the first pass that turns Unicode spaces into plain ones
    tokenized = not any(c in template for c in _sql.UNICODE_SPACES)
    starts = {pos for pos, _ in tokens(template)} if tokenized else set()
    for piece in pieces if tokenized else ():
        offset = nbytes(template[:piece.start])
        if piece.kind in (_sql.QMARK, _sql.NAMED):
            # (DuckDB's tokenizer gives a token right after a lone $ the $'s offset)
            if offset not in starts and template[piece.start - 1:piece.start] != "$":
                raise AssertionError(f"no token of DuckDB's starts at the placeholder {piece}")
        elif piece.kind in (_sql.STRING, _sql.NAME, _sql.COMMENT) and not piece.broken:
            end = offset + nbytes(template[piece.start:piece.end])
            if any(offset < pos < end for pos in starts):
                raise AssertionError(f"a token of DuckDB's starts inside {piece}")
    count = _sql.count_statements(template)
    server_count = duckdb_count(template)
    if server_count is not None and server_count != count:
        raise AssertionError(f"count_statements says {count}, DuckDB {server_count}")
    try:
        bound = dbapi.bind(template, parameters)
    except (dbapi.ProgrammingError, dbapi.DataError):
        return False
    if parameters is None:
        return False
    neutral = dict.fromkeys(parameters) if isinstance(parameters, dict) else [None] * len(parameters)
    parts = layout(template, parameters)
    if bound != "".join(" " + t + " " if ph is not None else t for t, ph in parts):
        raise AssertionError(f"bound text {bound!r} is not the template with its literals")
    if caller_tokens(parts, True) != caller_tokens(layout(template, neutral), False):
        raise AssertionError(f"the values change the tokens of {bound!r}")
    if _sql.count_statements(bound) != count:
        raise AssertionError(f"{bound!r} has another statement count than its template")
    bound_count = duckdb_count(bound)
    if bound_count is not None and bound_count != count:
        raise AssertionError(f"DuckDB counts {bound_count} statements in {bound!r}, the template has {count}")
    return True


def make_text(rng: random.Random) -> str:
    text = "".join(rng.choice(FRAGMENTS) for _ in range(rng.randint(0, 30)))
    for _ in range(rng.randint(0, 3)):
        if not text:
            break
        at = rng.randrange(len(text) + 1)
        choice = rng.random()
        if choice < 0.4:
            text = text[:at] + rng.choice(FRAGMENTS) + text[at:]
        elif choice < 0.7:
            text = text[:at] + text[at + 1:]
        else:
            text = text[:at] + chr(rng.choice([rng.randrange(0x20, 0x7F), rng.randrange(0x80, 0x3000),
                                               rng.randrange(0, 0x20)])) + text[at:]
    return text


def make_value(rng: random.Random):
    if rng.random() < 0.3:
        return "".join(rng.choice(FRAGMENTS) for _ in range(rng.randint(0, 6)))
    return rng.choice(VALUES)


def make_parameters(rng: random.Random, template: str):
    pieces = _sql.scan(template)
    roll = rng.random()
    if roll < 0.05:
        return None
    if roll < 0.3:
        names = {template[p.start + 1:p.end] for p in pieces if p.kind == _sql.NAMED}
        return {name: make_value(rng) for name in sorted(names)}
    count = sum(p.kind == _sql.QMARK for p in pieces) + (rng.random() < 0.05)
    return [make_value(rng) for _ in range(count)]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--artifacts", default="build/fuzz/artifacts/fuzz_sql_scanner")
    parser.add_argument("--replay", help="a file written by a failing run")
    args = parser.parse_args()
    if args.replay:
        with open(args.replay, encoding="utf-8") as f:
            case = json.load(f)
        check(case["text"], case["parameters"])
        print("replay passed")
        return 0
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(2**32)
    rng = random.Random(seed)
    deadline = time.monotonic() + args.seconds
    runs = bound = 0
    while time.monotonic() < deadline:
        template = make_text(rng)
        parameters = make_parameters(rng, template)
        try:
            bound += check(template, parameters)
        except Exception:
            os.makedirs(args.artifacts, exist_ok=True)
            path = os.path.join(args.artifacts, f"failure-{seed}-{runs}.json")
            replayable = parameters if all(isinstance(v, (type(None), bool, int, float, str))
                                           for v in (parameters.values() if isinstance(parameters, dict)
                                                     else parameters or ())) else repr(parameters)
            with open(path, "w", encoding="utf-8") as f:
                json.dump({"text": template, "parameters": replayable, "seed": seed}, f)
            traceback.print_exc()
            print(f"FAIL after {runs} inputs (seed {seed}): text={template!r} parameters={parameters!r}\n"
                  f"written to {path}; replay: {sys.argv[0]} --replay {path}", file=sys.stderr)
            return 1
        runs += 1
    print(f"{runs} inputs ({bound} bound with parameters) in {args.seconds:g}s (seed {seed})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
