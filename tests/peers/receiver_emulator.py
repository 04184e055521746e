#!/usr/bin/python3
"""A receiver of our own for the tests: listens on a loopback port chosen by the
system, writes that port to --port-file, answers GET /info and transient
pair-setup, then speaks encrypted control frames, and records every request as
a JSON line in --log. Fault knobs make it misbehave in named ways."""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from rtsp_peer import faults  # noqa: E402
from rtsp_peer.recorder import Recorder  # noqa: E402
from rtsp_peer.server import Server, Settings  # noqa: E402


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", default="")
    parser.add_argument("--host", default="127.0.0.1", choices=("127.0.0.1", "::1"), help="loopback address to listen on")
    parser.add_argument("--pin", default="2963")
    parser.add_argument("--fault", action="append", default=[], choices=sorted(faults.ALL))
    parser.add_argument("--delivery", default="whole", choices=faults.DELIVERIES)
    parser.add_argument("--cipher-direction", default="normal", choices=("normal", "swapped"))
    parser.add_argument("--info-json", default="", help="GET /info dictionary as JSON text")
    parser.add_argument("--session-id", default="")
    parser.add_argument("--trailing-hex", default="", help="bytes sent after the GET /info body")
    return parser.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    settings = Settings(pin=args.pin, faults=args.fault, delivery=args.delivery,
                        swapped=args.cipher_direction == "swapped",
                        info=json.loads(args.info_json) if args.info_json else None,
                        session_id=args.session_id or None, trailing=bytes.fromhex(args.trailing_hex))
    recorder = Recorder(args.log)
    server = Server(settings, recorder, args.host)
    temp = args.port_file + ".tmp"
    with open(temp, "w", encoding="ascii") as out:
        out.write("%d\n" % server.port)
    os.replace(temp, args.port_file)
    recorder.event("listening", port=server.port, faults=sorted(settings.faults), delivery=settings.delivery)
    print(server.port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main(sys.argv[1:])
