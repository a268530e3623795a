"""Start a test server, connect the driver to it, run a query and print the rows.

    .venv/bin/python examples/quickstart.py
"""

import kova_driver as kova
from kova_driver.testing import Column, KovaTestServer, ResultSet


def answer(query):
    return [ResultSet(columns=[Column("id", "i64"), Column("name", "text", nullable=True)],
                      rows=[(1, "alpha"), (2, None), (3, "gamma")], name="items")]


with KovaTestServer(answer) as server:
    session = (kova.SessionConfig()
               .host(server.host)
               .user(server.org, server.user, server.password)
               .build())
    print("status:", session.status())
    rows, = session.run_query("select id, name from items")
    print("row type:", rows.row_type)
    for row in rows:
        print(row)
    session.stop()
