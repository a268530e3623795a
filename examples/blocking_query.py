"""A blocking query, printed as a table: the day's trading per symbol."""

from __future__ import annotations

SQL = """
SELECT symbol,
       count(*)                                  AS trades,
       sum(size)::BIGINT                         AS volume,
       round(min(price), 2)                      AS low,
       round(max(price), 2)                      AS high,
       round(sum(price * size) / sum(size), 2)   AS vwap
FROM trades
GROUP BY symbol
ORDER BY symbol
"""


def cell(value: object) -> str:
    if isinstance(value, float):
        return f"{value:>12,.2f}"
    if isinstance(value, int):
        return f"{value:>12,}"
    return f"{value!s:<8}"


def run(session) -> None:
    rows, = session.run_query(SQL)
    names = [name for name, _type, _nullable in rows.row_type.columns]
    print(f"{names[0]:<8}" + "".join(f"{name:>12}" for name in names[1:]))
    for row in rows:
        print("".join(cell(value) for value in row))


if __name__ == "__main__":
    from connect import session_from_env

    run(session_from_env())
