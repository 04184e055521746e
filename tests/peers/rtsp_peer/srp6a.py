"""SRP-6a server over the 3072-bit group with g = 5 and SHA-512, as transient
pair-setup uses it (user "Pair-Setup", padded N, g, A, B and S).

The group prime is derived from its published definition rather than typed
in: p = 2^3072 - 2^3008 - 1 + 2^64 * (floor(2^2942 * pi) + 1690314)."""

import hashlib
import secrets

USER = b"Pair-Setup"
G = 5
LENGTH = 384


def _arctan_inverse(x, scale):
    """arctan(1/x) * scale with integers (Taylor series)."""
    total = term = scale // x
    x2 = x * x
    n = 1
    while term:
        term //= x2
        n += 2
        total += -(term // n) if (n // 2) % 2 else term // n
    return total


def _pi_scaled(bits):
    guard = 64
    scale = 1 << (bits + guard)
    pi = 4 * (4 * _arctan_inverse(5, scale) - _arctan_inverse(239, scale))
    return pi >> guard


def _group_prime():
    return (1 << 3072) - (1 << 3008) - 1 + (1 << 64) * (_pi_scaled(2942) + 1690314)


N = _group_prime()


def pad(value):
    return value.to_bytes(max(LENGTH, (value.bit_length() + 7) // 8), "big")


def minimal(value):
    return value.to_bytes(max(1, (value.bit_length() + 7) // 8), "big")


def sha512(*parts):
    digest = hashlib.sha512()
    for part in parts:
        digest.update(part)
    return digest.digest()


def number(data):
    return int.from_bytes(data, "big")


K_MULTIPLIER = number(sha512(pad(N), pad(G)))
# H(N) xor H(g): g hashed as its single byte here, padded in k.
GROUP_TERM = bytes(p ^ q for p, q in zip(sha512(pad(N)), sha512(minimal(G))))


def password_exponent(salt, pin):
    return number(sha512(salt, sha512(USER + b":" + pin.encode("ascii"))))


def client_proof(salt, a_pub, b_pub, key):
    return sha512(GROUP_TERM, sha512(USER), salt, pad(a_pub), pad(b_pub), key)


class Verifier:
    """What a receiver keeps for a PIN: the salt and v = g^x, made once."""

    def __init__(self, pin, salt=None):
        self.salt = salt if salt is not None else secrets.token_bytes(16)
        self.v = pow(G, password_exponent(self.salt, pin), N)


class Session:
    """One server run: salt and B for M2, then the check of M3 and the M4 proof."""

    def __init__(self, verifier, secret=None):
        self.salt = verifier.salt
        self.v = verifier.v
        # 256 random bits, the least the SRP for TLS rules allow; a full-size
        # exponent would make the emulator, not the sender, the slow side.
        self.b = secret if secret is not None else secrets.randbits(256) | (1 << 255)
        self.B = (K_MULTIPLIER * self.v + pow(G, self.b, N)) % N
        self.session_key = None

    def public_key(self):
        return pad(self.B)

    def verify_client(self, a_bytes, proof):
        """Returns the server proof when the client proved the PIN, else None."""
        A = number(a_bytes)
        if A % N == 0:
            return None
        u = number(sha512(pad(A), pad(self.B)))
        S = pow(A * pow(self.v, u, N), self.b, N)
        key = sha512(pad(S))
        if client_proof(self.salt, A, self.B, key) != proof:
            return None
        self.session_key = key
        return sha512(pad(A), proof, key)


def client_values(pin, salt, b_bytes, secret):
    """The client side for a given secret, for known-answer checks from tests."""
    B = number(b_bytes)
    A = pow(G, secret, N)
    u = number(sha512(pad(A), pad(B)))
    x = password_exponent(salt, pin)
    S = pow((B - K_MULTIPLIER * pow(G, x, N)) % N, secret + u * x, N)
    key = sha512(pad(S))
    m1 = client_proof(salt, A, B, key)
    m2 = sha512(pad(A), m1, key)
    return {"A": pad(A), "M1": m1, "M2": m2, "K": key}
