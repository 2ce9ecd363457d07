"""The session cipher as the phone sees it: a sealed buffer is a random 16-byte
IV followed by the AES-128-CTR ciphertext (the IV is the initial counter block)."""

import os

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

IV_LEN = 16


def ctr(key, iv, data):
    """AES-128-CTR transform (encryption and decryption are the same)."""
    if len(key) != 16:
        raise ValueError("the session key has 16 bytes")
    cipher = Cipher(algorithms.AES(key), modes.CTR(iv))
    transform = cipher.encryptor()
    return transform.update(data) + transform.finalize()


def seal(key, plaintext, iv=None):
    iv = os.urandom(IV_LEN) if iv is None else iv
    return iv + ctr(key, iv, plaintext)


def open_sealed(key, sealed):
    if len(sealed) <= IV_LEN:
        raise ValueError("sealed buffer too short")
    return ctr(key, sealed[:IV_LEN], sealed[IV_LEN:])
