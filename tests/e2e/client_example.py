#!/usr/bin/env python3
"""A vask client in Python: connect, log in, define a table, write and read rows.

Generate the client code from the repository's IDL first:
    thrift --gen py -out gen src/vkcli/vkcli.thrift
then run, with the password of a client account in VASK_PASSWORD:
    PYTHONPATH=gen python3 client_example.py 127.0.0.1:7100 myuser
    PYTHONPATH=gen python3 client_example.py 127.0.0.1:7100 myuser --tls server.crt
(--tls: the node runs with option clitls; the file is the certificate, or the
certificate of the authority, that the node's certificate is checked against.)

The program walks through all 21 operations and stops with an error as soon as
an answer is not the expected one (CI runs it against a node).
"""
import os
import ssl
import sys

from thrift.protocol import TCompactProtocol
from thrift.transport import TSocket, TSSLSocket, TTransport
from thrift.Thrift import TApplicationException

from vkcli import Icli
from vkcli.ttypes import TableBean


def connect(host, port, cafile=None, timeout_ms=15000):
    """An open client: compact protocol, buffered, unframed; TLS with cafile."""
    if cafile:
        # The context checks the certificate and the host name during the
        # handshake; no second check by the Thrift library.
        context = ssl.create_default_context(cafile=cafile)
        sock = TSSLSocket.TSSLSocket(host, port, ssl_context=context, server_hostname=host,
                                     validate_callback=lambda cert, hostname: None)
    else:
        sock = TSocket.TSocket(host, port)
    sock.setTimeout(timeout_ms)
    transport = TTransport.TBufferedTransport(sock)
    client = Icli.Client(TCompactProtocol.TCompactProtocol(transport))
    transport.open()
    return client, transport


def ok(ack, what):
    """An Ack (or the ack of an AckBean) must say ok."""
    if not ack.ok:
        raise SystemExit("%s failed: %d %s" % (what, ack.errCode, ack.errorDesc))


def expect(got, want, what):
    if got != want:
        raise SystemExit("%s: got %r, want %r" % (what, got, want))


def run(client, user, password):
    # Ping works before login; the session's other calls need Auth first.
    ok(client.Ping(1), "Ping")
    # Log in with "user=password" of a client account. Without TLS (option
    # clitls) the password travels in the clear.
    ok(client.Auth(user + "=" + password), "Auth")

    # A table: its columns, and which of them are indexed (Idx; the values
    # are unused). Dropping a table that does not exist is no error.
    table = "example_orders"
    client.Drop(table)
    ok(client.Create(TableBean(name=table,
                               columns={"item": b"", "shop": b"", "qty": b""},
                               Idx={"item": 0, "shop": 0})), "Create")
    # Alter gives the whole new definition: here one more column, "note".
    ok(client.Alter(TableBean(name=table,
                              columns={"item": b"", "shop": b"", "qty": b"", "note": b""},
                              Idx={"item": 0, "shop": 0})), "Alter")
    definition = client.ShowTable(table)
    expect(sorted(definition.columns), ["item", "note", "qty", "shop"], "ShowTable columns")
    expect(sorted(definition.Idx), ["item", "shop"], "ShowTable Idx")
    expect(table in [t.name for t in client.ShowAllTables()], True, "ShowAllTables")

    # Insert answers the new row's id in seq. Values are bytes.
    ids = []
    for item, shop, qty in [(b"apple", b"north", b"3"), (b"pear", b"north", b"5"),
                            (b"apple", b"south", b"7"), (b"plum", b"east", b"1")]:
        answer = client.Insert(TableBean(name=table,
                                         columns={"item": item, "shop": shop, "qty": qty}))
        ok(answer.ack, "Insert")
        ids.append(answer.seq)
    expect(ids == sorted(ids) and ids[0] >= 1, True, "ids ascending")

    # Rows by id: a DataBean holds the id and the columns (vBean).
    row = client.SelectById(table, ids[1])
    expect((row.id, row.vBean["item"]), (ids[1], b"pear"), "SelectById")
    expect(client.SelectById(table, ids[-1] + 100).id, 0, "SelectById of no row")
    expect([r.id for r in client.SelectsByIdLimit(table, ids[1], 2)], ids[1:3],
           "SelectsByIdLimit")
    expect(client.SelectId(table), ids[-1], "SelectId (highest row id)")

    # Rows by an indexed column's value.
    expect(client.SelectByIdx(table, "item", b"apple").id, ids[0], "SelectByIdx (oldest)")
    expect([r.id for r in client.SelectAllByIdx(table, "item", b"apple")], [ids[0], ids[2]],
           "SelectAllByIdx")
    expect([r.id for r in client.SelectByIdxLimit(table, "shop", [b"north", b"east"], 1, 10)],
           [ids[1], ids[3]], "SelectByIdxLimit (several values, skip 1)")
    expect([r.id for r in client.SelectByIdxDescLimit(table, "item", b"apple", ids[2], 10)],
           [ids[2], ids[0]], "SelectByIdxDescLimit (from a row toward older)")
    expect([r.id for r in client.SelectByIdxAscLimit(table, "item", b"apple", ids[0], 1)],
           [ids[0]], "SelectByIdxAscLimit (from a row toward newer)")
    # The entries of one value are numbered 1, 2, ... in the order written.
    expect(client.SelectIdByIdx(table, "item", b"apple"), 2, "SelectIdByIdx (last entry)")
    expect(client.SelectIdByIdxSeq(table, "item", b"apple", 2), ids[2], "SelectIdByIdxSeq")

    # Update merges the given columns into the row; Delete removes one row,
    # DeleteBatch a list of rows.
    ok(client.Update(TableBean(name=table, id=ids[0], columns={"qty": b"4"})).ack, "Update")
    expect(client.SelectById(table, ids[0]).vBean["qty"], b"4", "after Update")
    ok(client.Delete(TableBean(name=table, id=ids[3])).ack, "Delete")
    ok(client.DeleteBatch(table, [ids[1], ids[2]]).ack, "DeleteBatch")
    expect([r.id for r in client.SelectsByIdLimit(table, 1, 10)], [ids[0]], "rows left")

    # A failed table operation answers an Ack with the code (here 409: the
    # table exists); a failed read of a number or a definition raises
    # TApplicationException with the code in its message (here 411).
    answer = client.Create(TableBean(name=table, columns={"item": b""}))
    expect((answer.ok, answer.errCode), (False, 409), "Create of an existing table")
    try:
        client.ShowTable("no_such_table")
        raise SystemExit("ShowTable of no table did not fail")
    except TApplicationException as e:
        expect(e.message.endswith("411"), True, "ShowTable of no table")

    ok(client.Drop(table), "Drop")


def main(argv):
    if len(argv) not in (3, 5) or (len(argv) == 5 and argv[3] != "--tls"):
        raise SystemExit("usage: client_example.py HOST:PORT USER [--tls CAFILE]")
    host, port = argv[1].rsplit(":", 1)
    cafile = argv[4] if len(argv) == 5 else None
    client, transport = connect(host, int(port), cafile)
    try:
        run(client, argv[2], os.environ["VASK_PASSWORD"])
    finally:
        transport.close()
    print("all 21 operations answered as expected" + (" over TLS" if cafile else ""))


if __name__ == "__main__":
    main(sys.argv)
