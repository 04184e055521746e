#!/usr/bin/python3
"""Writes multicast DNS responses for the parser tests, one per line as
"<case> <hex>". Valid packets are encoded by dnspython; hostile ones are
dnspython packets with chosen bytes changed or cut."""
import struct
import sys

import dns.flags
import dns.message
import dns.name
import dns.opcode
import dns.rcode
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset

AIRPLAY = "_airplay._tcp.local."
INSTANCE = "Kitchen._airplay._tcp.local."
HOST = "kitchen.local."


def rr(owner, rdtype, *texts, ttl=120, rdclass="IN"):
    return dns.rrset.from_text(owner, ttl, rdclass, rdtype, *texts)


def response(*rrsets, additional=(), questions=()):
    msg = dns.message.Message(id=0)
    msg.flags = dns.flags.QR | dns.flags.AA
    for q in questions:
        msg.question.append(dns.rrset.RRset(dns.name.from_text(q[0]), dns.rdataclass.from_text(q[2]),
                                            dns.rdatatype.from_text(q[1])))
    msg.answer.extend(rrsets)
    msg.additional.extend(additional)
    return msg


def wire(msg):
    return bytearray(msg.to_wire())


def full():
    return wire(response(
        rr(AIRPLAY, "PTR", INSTANCE),
        additional=[
            rr(INSTANCE, "SRV", "0 0 7000 " + HOST),
            rr(INSTANCE, "TXT", '"deviceid=AA:BB:CC:DD:EE:FF" "model=X" "flag" "a=b=c" ""'),
            rr(HOST, "A", "10.77.0.2"),
            rr(HOST, "AAAA", "fe80::2"),
        ]))


def single(rrset):
    return wire(response(rrset))


def header(msg_id=0, flags=0x8400, qd=0, an=0, ns=0, ar=0):
    return bytearray(struct.pack(">HHHHHH", msg_id, flags, qd, an, ns, ar))


def record(owner_wire, rdtype, rdata, rdclass=1, rdlen=None):
    body = struct.pack(">HHIH", rdtype, rdclass, 120, len(rdata) if rdlen is None else rdlen)
    return bytearray(owner_wire) + body + bytearray(rdata)


def name_wire(text):
    return dns.name.from_text(text).to_wire()


def cases():
    a_ok = record(name_wire(HOST), 1, bytes([10, 77, 0, 9]))
    out = {}
    out["full"] = full()
    out["short_header"] = full()[:11]
    pkt = full(); pkt[0:2] = b"\x00\x01"; out["nonzero_id"] = pkt
    pkt = full(); pkt[2] |= 2 << 3; out["bad_opcode"] = pkt
    pkt = full(); pkt[3] |= 3; out["nonzero_rcode"] = pkt
    query = dns.message.make_query(AIRPLAY, "PTR"); query.id = 0
    out["plain_query"] = wire(query)
    query.answer.append(rr(AIRPLAY, "PTR", INSTANCE))
    out["query_with_answers"] = wire(query)
    out["bad_question_class"] = wire(response(rr(HOST, "A", "10.77.0.2"), questions=[(HOST, "A", "CH")]))
    out["truncated_question"] = header(qd=1) + name_wire(HOST) + b"\x00\x01"
    out["question_pointer_loop"] = header(qd=1, an=1) + b"\xc0\x0c" + b"\x00\x01\x00\x01" + a_ok
    out["rr_pointer_loop_after_valid"] = header(an=2) + a_ok + b"\xc0" + bytes([12 + len(a_ok)]) + b"\x00\x01"
    out["truncated_rr_header"] = header(an=2) + a_ok + name_wire(HOST) + b"\x00\x01\x00"
    out["rdlen_overflow"] = header(an=2) + a_ok + record(name_wire(HOST), 1, bytes([10, 0, 0, 1]), rdlen=9)
    out["counts_beyond_packet"] = header(an=5) + a_ok
    out["bad_rr_class_then_valid"] = (header(an=2) + record(name_wire(HOST), 1, bytes([10, 0, 0, 3]), rdclass=3)
                                      + a_ok)
    out["cache_flush_class"] = header(an=1) + record(name_wire(HOST), 1, bytes([10, 0, 0, 4]), rdclass=0x8001)
    out["unusable_a"] = (header(an=3) + record(name_wire(HOST), 1, bytes([127, 0, 0, 1]))
                         + record(name_wire(HOST), 1, bytes([169, 254, 3, 4]))
                         + record(name_wire(HOST), 1, bytes([10, 0, 0, 5, 6])))
    out["bad_ptr_rdata_name"] = header(an=2) + record(name_wire(AIRPLAY), 12, b"\x40abc") + a_ok
    out["bad_srv_rdata_header"] = header(an=1) + record(name_wire(INSTANCE), 33, b"\x00\x00")
    out["bad_srv_target_name"] = (header(an=2) + record(name_wire(INSTANCE), 33, b"\x00\x00\x00\x00\x1b\x58\x80")
                                  + a_ok)
    out["srv_port_zero"] = header(an=1) + record(name_wire(INSTANCE), 33, b"\x00\x00\x00\x00\x00\x00" +
                                                 name_wire(HOST))
    out["bad_txt_string_len"] = header(an=2) + record(name_wire(INSTANCE), 16, b"\x07model=X\x32abc") + a_ok
    out["scoped_aaaa"] = single(rr(HOST, "AAAA", "fe80::7"))
    out["control_bytes_in_names"] = wire(response(
        rr(AIRPLAY, "PTR", "Evil\\010zeVAdez\\032forged._airplay._tcp.local."),
        additional=[rr("Evil\\010zeVAdez\\032forged._airplay._tcp.local.", "TXT", '"model=a\\010b"')]))
    out.update(hostile_cases())
    return out


# Largest datagram payload the parser may be handed.
DATAGRAM_LIMIT = 65507


def packed(records):
    """As many of the records as fit one datagram, behind a response header."""
    body = bytearray()
    count = 0
    for one in records:
        if 12 + len(body) + len(one) > DATAGRAM_LIMIT or count == 0xFFFF:
            break
        body += one
        count += 1
    return header(an=count) + body


def hostile_cases():
    """Floods of well-formed records: each alone is valid, together they would
    grow a browse without end."""
    out = {}
    airplay = name_wire(AIRPLAY)
    # Compressed as a responder may: every owner points at the service name
    # written once after the header (offset 12), every target is one new
    # label in front of that pointer.
    to_service = b"\xc0\x0c"
    first = record(airplay, 12, b"\x06R00000" + to_service)
    out["flood_instances"] = packed(
        [first] + [record(to_service, 12, b"\x06" + f"R{i:05d}".encode() + to_service) for i in range(1, 100000)])
    out["flood_addresses"] = packed(
        record(name_wire(HOST), 1, bytes([10, 1 + (i >> 16) % 200, (i >> 8) & 0xFF, i & 0xFF]))
        for i in range(100000))
    out["flood_hosts"] = packed(
        record(name_wire(f"h{i:05d}.local."), 1, bytes([10, 2, (i >> 8) & 0xFF, i & 0xFF])) for i in range(100000))
    txt = b"".join(bytes([len(item)]) + item for item in (f"k{i:04d}=v".encode() for i in range(7000)))
    out["flood_txt"] = header(an=1) + record(name_wire(INSTANCE), 16, txt[:60000 - 60000 % 8])
    out["repeated_a"] = header(an=40) + record(name_wire(HOST), 1, bytes([10, 77, 0, 9])) * 40
    out["ptr_to_root"] = (header(an=2) + record(airplay, 12, b"\x00")
                          + record(airplay, 12, name_wire(INSTANCE)))
    return out


def main():
    for name, packet in cases().items():
        sys.stdout.write(f"{name} {bytes(packet).hex()}\n")


if __name__ == "__main__":
    main()
