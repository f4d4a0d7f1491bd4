#!/usr/bin/env python3
"""Writes fuzz/corpus/tds_message: client conversations with the emulator's
TDS endpoint as the raw TDS client of tests/tds sends them (PRELOGIN, LOGIN7
as sa / pw, then SQL batches, RPC calls, transaction requests, ATTENTION),
one file each. Run it again after changing what the conversations hold."""
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "tds_message")


def packets(kind, payload, size=4096, last_status=0x01):
    out, at, number = b"", 0, 1
    room = size - 8
    while True:
        part = payload[at:at + room]
        at += len(part)
        last = at >= len(payload)
        out += struct.pack(">BBHHBB", kind, last_status if last else 0, 8 + len(part), 0, number & 0xFF, 0) + part
        number += 1
        if last:
            return out


def ucs2(text):
    return text.encode("utf-16-le")


def prelogin():
    body = bytes([0, 0, 11, 0, 6, 1, 0, 17, 0, 1, 0xFF]) + b"\x0b\x00\x00\x00\x00\x00" + b"\x02"
    return packets(0x12, body)


def login7(user="sa", password="pw", version=0x74000004, packet_size=4096):
    hidden = bytes(((b << 4 | b >> 4) & 0xFF) ^ 0xA5 for b in ucs2(password))
    fields = ["test-host", user, "", "raw-client", "127.0.0.1", "raw", ""]
    data, offsets, at = b"", b"", 94
    for k, text in enumerate(fields):
        offsets += struct.pack("<HH", at, len(password) if k == 2 else len(text))
        piece = hidden if k == 2 else ucs2(text)
        data += piece
        at += len(piece)
        if k == 4:
            offsets += struct.pack("<HH", 0, 0)
    login = struct.pack("<III", 94 + len(data), version, packet_size)
    login += struct.pack("<III", 0, 0, 0) + bytes([0xE0, 0x03, 0, 0]) + struct.pack("<II", 0, 0x0409)
    login += offsets + struct.pack("<HH", at, 0) + b"\0" * 6
    login += struct.pack("<HHHHHHI", at, 0, at, 0, at, 0, 0) + data
    return packets(0x10, login)


ALL_HEADERS = struct.pack("<IIHQI", 22, 18, 2, 0, 1)


def batch(sql, size=4096, last_status=0x01):
    return packets(0x01, ALL_HEADERS + ucs2(sql), size, last_status)


def rpc_head(proc):
    if isinstance(proc, int):
        return ALL_HEADERS + struct.pack("<HHH", 0xFFFF, proc, 0)
    return ALL_HEADERS + struct.pack("<H", len(proc)) + ucs2(proc) + struct.pack("<H", 0)


def nvarchar(name, text, output=False):
    b = bytes([len(name)]) + ucs2(name) + bytes([1 if output else 0]) + b"\xE7" + struct.pack("<H", 8000)
    b += b"\x09\x04\xD0\x00\x00"
    return b + (struct.pack("<H", 0xFFFF) if text is None else struct.pack("<H", 2 * len(text)) + ucs2(text))


def intn(name, value, output=False):
    b = bytes([len(name)]) + ucs2(name) + bytes([1 if output else 0]) + b"\x26\x04"
    return b + (b"\x00" if value is None else b"\x04" + struct.pack("<i", value))


def typed(name, type_info, value):
    return bytes([len(name)]) + ucs2(name) + b"\x00" + type_info + value


def tm(request, payload=b""):
    return packets(0x0E, ALL_HEADERS + struct.pack("<H", request) + payload)


ATTENTION = packets(0x06, b"")
START = prelogin() + login7()

conversations = {
    "prelogin_only": prelogin(),
    "login": START,
    "login_bad_password": prelogin() + login7(password="nope"),
    "login_tds73": prelogin() + login7(version=0x730B0003),
    "login_tds72": prelogin() + login7(version=0x72090002),
    "login_small_packets": prelogin() + login7(packet_size=512) + batch("SELECT F_NAME FROM T_GOODS", 512),
    "batch_select": START + batch("SELECT F_ID, F_NAME, F_PRICE, F_COST, F_RATE, F_FLAG, F_AT, F_DAY, F_DATA FROM T_GOODS"),
    "batch_sale": START + batch("SELECT * FROM T_SALE; SELECT F_VALUE FROM T_SYSTEM"),
    "batch_dml": START + batch("INSERT INTO T_GOODS (F_ID, F_NAME) VALUES (5, N'x'); UPDATE T_GOODS SET F_QTY = 1; "
                               "DELETE FROM T_GOODS WHERE F_ID = 5"),
    "batch_error": START + batch("SELECT 1/0; SELECT F_NOPE FROM T_GOODS"),
    "batch_print_raiserror": START + batch("PRINT 'hi'; RAISERROR('warn', 10, 1); RAISERROR('bad', 16, 1)"),
    "batch_many_packets": START + batch("SELECT " + ", ".join("%d" % k for k in range(900)), 512),
    "batch_ignored": START + batch("SELECT 1", 4096, 0x03),
    "batch_reset": START + batch("SELECT 1", 4096, 0x09),
    "batch_then_attention": START + batch("WAITFOR DELAY '00:00:05'; SELECT 1") + ATTENTION,
    "attention_idle": START + ATTENTION,
    "rpc_executesql_by_id": START + packets(0x03, rpc_head(10) + nvarchar("", "SELECT F_NAME FROM T_GOODS WHERE F_ID = @P1")
                                            + nvarchar("", "@P1 int") + intn("", 1)),
    "rpc_executesql_by_name": START + packets(0x03, rpc_head("sp_executesql") + nvarchar("", "SELECT @a + @b")
                                              + nvarchar("", "@a int, @b int") + intn("@b", 2) + intn("@a", 1)),
    "rpc_output": START + packets(0x03, rpc_head(10) + nvarchar("", "SET @out = @in * 2") + nvarchar("", "@in int, @out int OUTPUT")
                                  + intn("@in", 21) + intn("@out", None, True)),
    "rpc_prepare_execute": START + packets(0x03, rpc_head(11) + intn("", None, True) + nvarchar("", "@P1 int")
                                           + nvarchar("", "SELECT @P1") + intn("", 1)) +
                           packets(0x03, rpc_head(12) + intn("", 1) + intn("", 7)) +
                           packets(0x03, rpc_head(15) + intn("", 1)),
    "rpc_prepexec": START + packets(0x03, rpc_head(13) + intn("", None, True) + nvarchar("", "@P1 nvarchar(10)")
                                    + nvarchar("", "SELECT @P1") + nvarchar("", "abc")),
    "rpc_types": START + packets(0x03, rpc_head(10) + nvarchar("", "SELECT @d, @m, @f, @b, @t")
                                 + nvarchar("", "@d decimal(18,4), @m money, @f float, @b varbinary(10), @t datetime2")
                                 + typed("@d", b"\x6A\x11\x12\x04", b"\x11\x01" + struct.pack("<I", 125000) + b"\0" * 12)
                                 + typed("@m", b"\x6E\x08", b"\x08" + struct.pack("<iI", 0, 12500))
                                 + typed("@f", b"\x6D\x08", b"\x08" + struct.pack("<d", 1.5))
                                 + typed("@b", b"\xA5" + struct.pack("<H", 10), struct.pack("<H", 2) + b"\x0a\x1b")
                                 + typed("@t", b"\x2A\x07", b"\x08" + b"\x00" * 5 + b"\x00\x00\x00")),
    "rpc_two_calls": START + packets(0x03, rpc_head(10) + nvarchar("", "SELECT 1") + b"\x80" + rpc_head(10)[22:]
                                     + nvarchar("", "SELECT 2")),
    "rpc_unknown_proc": START + packets(0x03, rpc_head("sp_nope") + intn("", 1)),
    "tm_begin_commit": START + tm(5, b"\x00") + batch("INSERT INTO T_SALE (F_GOODS) VALUES (1)") + tm(7, b"\x00\x00"),
    "tm_begin_rollback": START + tm(5, b"\x00") + batch("UPDATE T_GOODS SET F_QTY = 0") + tm(8, b"\x00\x00"),
    "tm_save": START + tm(9, b"\x01a"),
    "truncated_login": prelogin() + login7()[:60],
    "bad_packet_type": START + packets(0x07, b"\x00\x01"),
}

os.makedirs(HERE, exist_ok=True)
for name, data in conversations.items():
    with open(os.path.join(HERE, name + ".bin"), "wb") as f:
        f.write(data)
print(len(conversations), "conversations in", HERE)
