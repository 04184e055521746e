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
from rtsp_peer import outage  # noqa: E402
from rtsp_peer.pairing import ErrorScript  # noqa: E402
from rtsp_peer.recorder import Recorder  # noqa: E402
from rtsp_peer.server import Server, SessionKnobs, Settings  # noqa: E402

KINDS = ("setup1", "setup2", "record", "feedback", "flush", "volume", "teardown")


def kind_values(items, convert):
    """KIND=VALUE pairs into a dict."""
    out = {}
    for item in items:
        kind, _, value = item.partition("=")
        if kind not in KINDS:
            raise SystemExit("unknown request kind %s" % kind)
        out[kind] = convert(value)
    return out


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", default="")
    parser.add_argument("--host", default="127.0.0.1",
                        help="address to listen on: loopback, or a link-local address with its zone in a test namespace")
    parser.add_argument("--port", type=int, default=0,
                        help="port to listen on (in a test namespace of its own); 0: one the system chooses")
    parser.add_argument("--pin", default="2963")
    parser.add_argument("--m4-error", type=int, default=None,
                        help="answer M3 with this TLV8 error value (2 authentication, 3 back-off, 5 too many "
                             "attempts, 7 busy ...) instead of M4")
    parser.add_argument("--m4-error-times", type=int, default=0,
                        help="answer only the first N pairings so (0: every one)")
    parser.add_argument("--m4-error-skip", type=int, default=0,
                        help="pair the first N pairings normally before the error answers begin")
    parser.add_argument("--m2-error", type=int, default=None,
                        help="answer M1 with state 2 and this TLV8 error value instead of M2 (3 back-off, "
                             "6 unavailable, 7 busy ...)")
    parser.add_argument("--m2-error-times", type=int, default=0,
                        help="answer only the first N pairings so (0: every one)")
    parser.add_argument("--m2-error-skip", type=int, default=0,
                        help="pair the first N pairings normally before the error answers begin")
    parser.add_argument("--fault", action="append", default=[], choices=sorted(faults.ALL))
    parser.add_argument("--delivery", default="whole", choices=faults.DELIVERIES)
    parser.add_argument("--cipher-direction", default="normal", choices=("normal", "swapped"))
    parser.add_argument("--info-json", default="", help="GET /info dictionary as JSON text")
    parser.add_argument("--device-id", default="",
                        help="the device id SETUP1 must name (default: the deviceID of GET /info), for a receiver "
                             "whose GET /info gives none or a malformed one while its multicast DNS names it")
    parser.add_argument("--session-id", default="")
    parser.add_argument("--trailing-hex", default="", help="bytes sent after the GET /info body")
    parser.add_argument("--status", action="append", default=[], help="KIND=CODE: answer that request kind so")
    parser.add_argument("--late", action="append", default=[], help="KIND=SECONDS: answer that kind late")
    parser.add_argument("--plain-late", action="append", default=[],
                        help="info=SECONDS or pair_setup=SECONDS: answer GET /info or each pair-setup message that "
                             "late on every connection after the first")
    parser.add_argument("--close", action="append", default=[], choices=KINDS, help="close instead of answering")
    parser.add_argument("--reset", action="append", default=[], choices=KINDS, help="reset instead of answering")
    parser.add_argument("--silent", action="append", default=[], choices=KINDS,
                        help="read that kind of request and never answer it; the connection stays open")
    parser.add_argument("--mute-after", action="append", default=[],
                        help="KIND=COUNT: answer COUNT requests of that kind, then read the later ones and never "
                             "answer them (a receiver that stopped answering; the connection stays open)")
    parser.add_argument("--mute-all-after", action="append", default=[],
                        help="KIND=COUNT: answer COUNT requests of that kind, then read every later request of any "
                             "kind (TEARDOWN too) and never answer it (the connection stays open)")
    parser.add_argument("--drop-after-rtp", type=int, default=0, help="drop the control connection after N RTP")
    parser.add_argument("--outage", default="",
                        help="KIND=SECONDS: after the first drop, go away for SECONDS (inf: for good): refuse "
                             "connections (refuse), or accept them and answer nothing on them (silent); later "
                             "sessions are not dropped")
    parser.add_argument("--away-at-start", action="store_true",
                        help="the outage begins as the emulator starts, not at the first drop (a receiver that "
                             "accepts connections and never answers, with silent=inf)")
    parser.add_argument("--not-ready-after-outage", type=float, default=0.0,
                        help="for SECONDS after the outage ends (inf: for good), answer SETUP with 503, as a "
                             "receiver that is back but not ready yet")
    parser.add_argument("--ask-evicted", type=float, default=0.0,
                        help="for SECONDS after the sender's first time-sync packet, keep asking it to resend "
                             "packets it sent long ago (or never)")
    parser.add_argument("--ask-every", type=int, default=0,
                        help="ask the sender again for every Nth audio datagram, as if it were lost")
    parser.add_argument("--tally-audio", action="store_true",
                        help="count audio and control datagrams in one audio_tally event a second instead of "
                             "recording each (a long run's log stays small)")
    parser.add_argument("--refuse-type", action="append", type=int, default=[], help="SETUP2 stream type refused")
    parser.add_argument("--buffered-audio-type", default="",
                        help="take a type-103 SETUP2 only when its audioType is this text")
    parser.add_argument("--control-port", type=int, default=0,
                        help="bind the session's control (time-sync) port to this port instead of a free one; "
                             "one session at a time")
    parser.add_argument("--default-receive-queue", action="store_true",
                        help="keep the kernel's default queue on the audio socket, as a receiver that enlarges "
                             "nothing (about 200 KB on a fresh machine), instead of 4 MB")
    parser.add_argument("--reply-shape", action="append", default=[],
                        choices=("event_port_string", "ports_at_root", "no_control_port", "event_port_zero",
                                 "setup1_empty_body", "no_connection_id_echo"))
    return parser.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    settings = Settings(pin=args.pin, faults=args.fault, delivery=args.delivery,
                        swapped=args.cipher_direction == "swapped",
                        info=json.loads(args.info_json) if args.info_json else None,
                        session_id=args.session_id or None, trailing=bytes.fromhex(args.trailing_hex),
                        m4_error=ErrorScript(args.m4_error, args.m4_error_times, args.m4_error_skip)
                        if args.m4_error is not None else None,
                        m2_error=ErrorScript(args.m2_error, args.m2_error_times, args.m2_error_skip)
                        if args.m2_error is not None else None,
                        session=SessionKnobs(status=kind_values(args.status, int), late=kind_values(args.late, float),
                                             close=args.close, reset=args.reset, silent=args.silent,
                                             mute_after=kind_values(args.mute_after, int),
                                             mute_all_after=kind_values(args.mute_all_after, int),
                                             drop_after_rtp=args.drop_after_rtp, ask_evicted_s=args.ask_evicted,
                                             refuse_types=args.refuse_type, reply_shapes=args.reply_shape,
                                             ask_every=args.ask_every, tally_audio=args.tally_audio))
    settings.session.buffered_audio_type = args.buffered_audio_type or None
    settings.device_id = args.device_id or None
    for item in args.plain_late:
        kind, _, value = item.partition("=")
        if kind not in ("info", "pair_setup"):
            raise SystemExit("unknown plain request kind %s" % kind)
        settings.plain_late[kind] = float(value)
    settings.session.control_port = args.control_port
    settings.session.default_receive_queue = args.default_receive_queue
    recorder = Recorder(args.log)
    server = Server(settings, recorder, args.host, outage.parse(args.outage, recorder, args.not_ready_after_outage),
                    args.port)
    if args.away_at_start:
        server.outage.begin()
    temp = args.port_file + ".tmp"
    with open(temp, "w", encoding="ascii") as out:
        out.write("%d\n" % server.port)
    os.replace(temp, args.port_file)
    recorder.event("listening", port=server.port, faults=sorted(settings.faults), delivery=settings.delivery)
    print(server.port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main(sys.argv[1:])
