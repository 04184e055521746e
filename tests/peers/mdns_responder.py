#!/usr/bin/python3
"""A multicast DNS responder (python3-zeroconf) that advertises fake receivers
the way a real one does: _airplay._tcp, _raop._tcp ("<12 hex digits>@<name>")
and _companion-link._tcp with realistic TXT records, on IPv4 and IPv6.

Usage: mdns_responder.py [--first-index=N] NAME=IPV4[,IPV6[,services]] ...
  services: letters a (AirPlay), r (RAOP), c (companion link); default "arc".
  The Nth receiver has device id AA:BB:CC:00:00:<N in hex>, counted from 1, or
  from --first-index, so that a receiver keeps its identity in another responder.
Writes "ready" once every service is registered and announced; runs until stdin closes."""
import asyncio
import ipaddress
import sys

from zeroconf import IPVersion
from zeroconf.asyncio import AsyncServiceInfo, AsyncZeroconf

import peer_common

FEATURES = "0x4A7FDFD5,0xBC177FDE"


def receiver_services(index, name, addresses, kinds):
    device_id = "AA:BB:CC:00:00:%02X" % index
    raop_id = device_id.replace(":", "")
    host = name.replace(" ", "-") + ".local."
    packed = [ipaddress.ip_address(a).packed for a in addresses]
    infos = []
    if "a" in kinds:
        infos.append(AsyncServiceInfo(
            "_airplay._tcp.local.", f"{name}._airplay._tcp.local.", port=7000, server=host, addresses=packed,
            properties={"acl": "0", "deviceid": device_id, "features": FEATURES, "flags": "0x244",
                        "model": "AudioAccessory5,1", "protovers": "1.1", "srcvers": "770.8.1",
                        "pk": "9f1c" * 16, "pi": "2e7d8f3c-%04d" % index}))
    if "r" in kinds:
        infos.append(AsyncServiceInfo(
            "_raop._tcp.local.", f"{raop_id}@{name}._raop._tcp.local.", port=7000, server=host, addresses=packed,
            properties={"am": "AudioAccessory5,1", "cn": "0,1,2,3", "da": "true", "et": "0,3,5", "ft": FEATURES,
                        "md": "0,1,2", "sf": "0x244", "tp": "UDP", "vn": "65537", "vs": "770.8.1", "vv": "2"}))
    if "c" in kinds:
        infos.append(AsyncServiceInfo(
            "_companion-link._tcp.local.", f"{name}._companion-link._tcp.local.", port=49153, server=host,
            addresses=packed, properties={"rpMd": "AudioAccessory5,1", "rpVr": "770.8.1", "rpFl": "0x36782"}))
    return infos


def parse_arguments(arguments):
    receivers = []
    first = 1
    if arguments and arguments[0].startswith("--first-index="):
        first = int(arguments[0].partition("=")[2])
        arguments = arguments[1:]
    for index, item in enumerate(arguments, start=first):
        name, _, rest = item.partition("=")
        parts = rest.split(",")
        kinds = parts[2] if len(parts) > 2 else "arc"
        receivers.extend(receiver_services(index, name, parts[:2], kinds))
    return receivers


async def serve(infos):
    zeroconf = AsyncZeroconf(ip_version=IPVersion.All)
    # Cooperating responders skip probing: the fake names are unique in the test namespace.
    announcements = [await zeroconf.async_register_service(info, cooperating_responders=True) for info in infos]
    # Ready once every service has been announced: the responder's loop runs
    # and its answers leave on the link, however starved the host is.
    await asyncio.gather(*announcements)
    peer_common.say("ready")
    await asyncio.get_running_loop().run_in_executor(None, peer_common.wait_for_end)
    await zeroconf.async_close()


def main():
    peer_common.die_with_parent()
    infos = parse_arguments(sys.argv[1:])
    peer_common.wait_for_go()
    asyncio.run(serve(infos))


if __name__ == "__main__":
    main()
