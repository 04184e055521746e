"""Control keys from the SRP session key (HKDF-SHA512) and the framed
ChaCha20-Poly1305 channel: 2-byte little-endian length (also the additional
data), ciphertext, 16-byte tag; nonce = 4 zero bytes + 64-bit LE counter."""

import struct

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

SALT = b"Control-Salt"
WRITE_INFO = b"Control-Write-Encryption-Key"
READ_INFO = b"Control-Read-Encryption-Key"
TAG = 16


def derive(session_key, info):
    return HKDF(algorithm=hashes.SHA512(), length=32, salt=SALT, info=info).derive(session_key)


def nonce(counter):
    return b"\0\0\0\0" + struct.pack("<Q", counter)


class Channel:
    """The receiver's end: it opens what the sender wrote with the sender's
    write key and answers under the sender's read key (swapped: the reverse)."""

    def __init__(self, session_key, swapped=False):
        self.sender_write_key = derive(session_key, WRITE_INFO)
        self.sender_read_key = derive(session_key, READ_INFO)
        open_key, seal_key = self.sender_write_key, self.sender_read_key
        if swapped:
            open_key, seal_key = seal_key, open_key
        self._open = ChaCha20Poly1305(open_key)
        self._seal = ChaCha20Poly1305(seal_key)
        self.open_counter = 0
        self.seal_counter = 0

    def open(self, length_bytes, sealed):
        """Plaintext of one incoming frame, or None when it fails authentication."""
        counter = self.open_counter
        self.open_counter += 1
        try:
            return self._open.decrypt(nonce(counter), bytes(sealed), bytes(length_bytes))
        except InvalidTag:
            return None

    def seal(self, plaintext):
        aad = struct.pack("<H", len(plaintext))
        counter = self.seal_counter
        self.seal_counter += 1
        return aad + self._seal.encrypt(nonce(counter), bytes(plaintext), aad)
