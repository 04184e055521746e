#!/usr/bin/python3
"""TCP listeners on port 7000 of the given IPv4 addresses, standing in for
receivers whose multicast DNS is not heard. Accepts and closes at once. With
--once, each address stops listening after its first connection (a receiver
seen by a scan that then refuses every connection).

Usage: tcp7000_listeners.py [--once] ADDRESS ... ; writes "ready" when listening."""
import selectors
import socket
import sys
import os
import threading

import peer_common


def main():
    peer_common.die_with_parent()
    peer_common.wait_for_go()
    selector = selectors.DefaultSelector()
    addresses = sys.argv[1:]
    once = bool(addresses) and addresses[0] == "--once"
    if once:
        addresses = addresses[1:]
    for address in addresses:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((address, 7000))
        listener.listen(64)
        selector.register(listener, selectors.EVENT_READ)
    peer_common.say("ready")
    threading.Thread(target=lambda: (peer_common.wait_for_end(), os._exit(0)), daemon=True).start()
    while True:
        for key, _ in selector.select(timeout=0.5):
            connection, _ = key.fileobj.accept()
            connection.close()
            if once:
                selector.unregister(key.fileobj)
                key.fileobj.close()


if __name__ == "__main__":
    main()
