"""A scriptable KOVA server for tests.

:class:`KovaTestServer` speaks the KOVA wire protocol on 127.0.0.1, on a port
chosen by the operating system, from an asyncio loop on a background thread.
It authenticates clients, answers queries through a handler you give it,
answers pings and cancels, records every frame it receives, and can be told to
misbehave in the ways a real network or server does::

    from kova_driver.testing import KovaTestServer, ResultSet, Column

    def handler(query):
        if query.sql == "select id, name from items":
            return [ResultSet(columns=[Column("id", "i64"), Column("name", "text", nullable=True)],
                              rows=[(1, "bolt"), (2, None)], name="items")]
        return [QueryErrorItem(QueryErrorCode.PlannerError, "unknown table")]

    with KovaTestServer(handler=handler) as server:
        ...  # connect a client to server.host with server.org, server.user, server.password
        server.wait_for(lambda s: len(s.queries) == 1)

The server needs only the standard library and does not use the compiled
driver: it is an independent implementation of the wire format.
"""

# The server itself lives in kova_driver.server (_scripted.py, on the protocol
# engine it shares with the development server); this module is its public name.

from .server._scripted import (
    AuthMode,
    Column,
    ConnectionInfo,
    ConnectionState,
    Delay,
    KovaTestServer,
    NoAnswer,
    Opcode,
    Query,
    QueryErrorCode,
    QueryErrorItem,
    RawFrame,
    ReceivedFrame,
    ResultSet,
    default_handler,
    encode_frame,
    encode_query_result,
)

__all__ = [
    "KovaTestServer",
    "Query",
    "ResultSet",
    "Column",
    "QueryErrorItem",
    "QueryErrorCode",
    "Delay",
    "NoAnswer",
    "RawFrame",
    "AuthMode",
    "ConnectionState",
    "ConnectionInfo",
    "ReceivedFrame",
    "Opcode",
    "default_handler",
    "encode_frame",
    "encode_query_result",
]
