"""TLV8 items: type byte, length byte, value; long values as 255-byte fragments."""

METHOD = 0
SALT = 2
PUBLIC_KEY = 3
PROOF = 4
STATE = 6
ERROR = 7
FLAGS = 0x13


def encode(items):
    out = bytearray()
    for item_type, value in items:
        value = bytes(value)
        if not value:
            out += bytes([item_type, 0])
        for start in range(0, len(value), 255):
            piece = value[start:start + 255]
            out += bytes([item_type, len(piece)]) + piece
    return bytes(out)


def decode(body):
    """Ordered dict type -> joined value; a truncated last item is an error here."""
    items = {}
    pos = 0
    while pos < len(body):
        if pos + 2 > len(body):
            raise ValueError("TLV8 item head truncated at %d" % pos)
        item_type, length = body[pos], body[pos + 1]
        value = body[pos + 2:pos + 2 + length]
        if len(value) != length:
            raise ValueError("TLV8 item %d truncated" % item_type)
        items[item_type] = items.get(item_type, b"") + value
        pos += 2 + length
    return items
