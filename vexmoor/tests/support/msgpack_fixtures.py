"""Encodes test frames with python3-msgpack, an encoder independent of ours.

Reads a file of Python expressions, one per line, and prints each one's encoding in hex, one
line each. Dicts, lists and M([...]) pair lists are walked here so that raw pieces (Raw, and
the exact-width helpers below) can sit anywhere inside them; every header and scalar comes from
msgpack itself, unless an expression spells its bytes with Raw.
"""
import struct
import sys

import msgpack

_packer = msgpack.Packer(use_bin_type=True, autoreset=True)


class Raw(bytes):
    """Bytes placed into the frame as they are."""


class M(list):
    """A map given as a list of (key, value) pairs: keeps order and allows duplicate keys."""


def pack(obj):
    if isinstance(obj, Raw):
        return bytes(obj)
    if isinstance(obj, dict):
        obj = M(obj.items())
    if isinstance(obj, M):
        out = _packer.pack_map_header(len(obj))
        for key, value in obj:
            out += pack(key) + pack(value)
        return out
    if isinstance(obj, (list, tuple)) and not isinstance(obj, msgpack.ExtType):
        out = _packer.pack_array_header(len(obj))
        for element in obj:
            out += pack(element)
        return out
    return _packer.pack(obj)


# Integers and floats in a family of our choosing, not the smallest one.
def u8(v): return Raw(b"\xcc" + struct.pack(">B", v))
def u16(v): return Raw(b"\xcd" + struct.pack(">H", v))
def u32(v): return Raw(b"\xce" + struct.pack(">I", v))
def u64(v): return Raw(b"\xcf" + struct.pack(">Q", v))
def i8(v): return Raw(b"\xd0" + struct.pack(">b", v))
def i16(v): return Raw(b"\xd1" + struct.pack(">h", v))
def i32(v): return Raw(b"\xd2" + struct.pack(">i", v))
def i64(v): return Raw(b"\xd3" + struct.pack(">q", v))
def f32(v): return Raw(msgpack.packb(v, use_single_float=True))
def f64(v): return Raw(msgpack.packb(v, use_single_float=False))
# A str family holding any bytes, valid UTF-8 or not.
def str8(b): return Raw(b"\xd9" + struct.pack(">B", len(b)) + b)
def str16(b): return Raw(b"\xda" + struct.pack(">H", len(b)) + b)
def str32(b): return Raw(b"\xdb" + struct.pack(">I", len(b)) + b)
def ext(code, data): return msgpack.ExtType(code, data)


def nested(levels, inner=None):
    """`levels` arrays each holding the next; the innermost holds `inner` when given."""
    body = pack([] if inner is None else [inner])
    return Raw(_packer.pack_array_header(1) * (levels - 1) + body)


# One well-formed frame of each message, for tests to edit.
DEPTH = M([("seq", 1), ("type", "depth"), ("symbol", "AAPL"), ("position", 3), ("operation", 1),
           ("side", "bid"), ("price", 189.25), ("size", 300), ("exchange", "NSDQ")])
TRADE = M([("seq", 2), ("type", "trade"), ("symbol", "AAPL"), ("time", "14:03:07.123"),
           ("price", 189.3), ("size", 100), ("exchange", "ARCA")])
RT_VOLUME = M([("seq", 3), ("type", "rt_volume"), ("symbol", "AAPL"), ("total_volume", 1250000.0),
               ("vwap", 188.75)])
CONTRACT_INFO = M([("seq", 4), ("type", "contract_info"), ("symbol", "AAPL"), ("long_name", "Apple Inc"),
                   ("industry", "Technology"), ("category", "Computers")])
SNAPSHOT = M([("seq", 5), ("type", "snapshot"), ("symbol", "AAPL"),
              ("bids", [{"position": 0, "side": "bid", "price": 189.2, "size": 500, "exchange": "NSDQ"},
                        [1, "bid", 189.1, 200]]),
              ("asks", [[0, "ask", 189.3, 400, "ARCA"]])])
DEPTH_STATUS = M([("seq", 6), ("type", "depth_status"), ("symbol", "AAPL"), ("message", "depth resumed")])
LULD = M([("seq", 7), ("type", "luld"), ("symbol", "AAPL"), ("limit_up", 198.5), ("limit_down", 179.5),
          ("indicator", "A")])


def edit(base, changes=None, drop=(), add=()):
    """`base` with values replaced in place (or appended when new), keys dropped, pairs added."""
    pairs = [(k, v) for k, v in base if k not in drop]
    for key, value in (changes or {}).items():
        for i, (k, _) in enumerate(pairs):
            if k == key and type(k) is type(key):
                pairs[i] = (key, value)
                break
        else:
            pairs.append((key, value))
    return M(pairs + list(add))


def _is_tag(key):
    return key in ("type", b"type") and type(key) in (str, bytes)


def tag_first(frame):
    """The same pairs with every "type" pair moved to the front, in their order."""
    return M([p for p in frame if _is_tag(p[0])] + [p for p in frame if not _is_tag(p[0])])


def tag_last(frame):
    """The same pairs with every "type" pair moved to the end, in their order."""
    return M([p for p in frame if not _is_tag(p[0])] + [p for p in frame if _is_tag(p[0])])


def main():
    with open(sys.argv[1], encoding="utf-8") as source:
        for line in source:
            print(pack(eval(line)).hex())


if __name__ == "__main__":
    main()
