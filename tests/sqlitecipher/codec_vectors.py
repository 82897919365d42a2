#!/usr/bin/env python3
"""Known-answer vectors of the page codec, computed without the code under test.

Key derivation and page keys use hashlib; AES-256-CBC runs through the openssl command
line. The output is pasted into tst_codeccrypto.cpp as constants.

    python3 tests/sqlitecipher/codec_vectors.py
"""
import hashlib
import subprocess

SALT = b"ZqvL"  # core/fixedkeys.h, FixedKeys::codecSalt
PADDING = bytes.fromhex(
    "28BF4E5E4E758A4164004E56FFFA01082E2E00B6D0683E802F0CA9FE6453697A")


def derive(password: bytes) -> bytes:
    padded = (password[:32] + PADDING)[:32]
    digest = hashlib.sha256(padded).digest()
    for _ in range(4001):
        digest = hashlib.sha256(digest).digest()
    return digest


def page_key(key: bytes, page: int) -> bytes:
    return hashlib.sha256(key + page.to_bytes(4, "little") + SALT).digest()


def page_iv(page: int) -> bytes:
    x = page + 1
    seed = b""
    for _ in range(4):
        x = (40692 * x) % 2147483399
        seed += x.to_bytes(4, "little")
    return hashlib.md5(seed).digest()


def aes_cbc(key: bytes, iv: bytes, data: bytes) -> bytes:
    out = subprocess.run(
        ["openssl", "enc", "-aes-256-cbc", "-e", "-nopad", "-K", key.hex(), "-iv", iv.hex()],
        input=data, capture_output=True, check=True).stdout
    assert len(out) == len(data)
    return out


def encrypt_page(key: bytes, page: int, plain: bytes) -> bytes:
    k, iv = page_key(key, page), page_iv(page)
    if page != 1:
        return aes_cbc(k, iv, plain)
    first = aes_cbc(k, iv, plain[:16])
    second = aes_cbc(k, iv, plain[16:])
    return first[:8] + second[:8] + plain[16:24] + second[8:]


def plain_page_one(size: int) -> bytes:
    header = b"SQLite format 3\0" + bytes([(size >> 8) & 0xFF, (size >> 16) & 0xFF,
                                           1, 1, 0, 64, 32, 32])
    return header + bytes((i * 7 + 3) & 0xFF for i in range(24, size))


def main():
    key = derive(b"secret")
    print('// deriveCodecKey("secret")')
    print(f'"{key.hex()}"')
    print('// deriveCodecKey("") (padding only)')
    print(f'"{derive(b"").hex()}"')
    long_password = b"0123456789abcdefghijklmnopqrstuvwxyzABCD"  # 40 bytes
    print('// deriveCodecKey of the 40-byte password (= of its first 32 bytes)')
    print(f'"{derive(long_password).hex()}"')
    for p in (1, 2, 1000):
        print(f'// pageKey(key "secret", {p}), pageIv({p})')
        print(f'"{page_key(key, p).hex()}", "{page_iv(p).hex()}"')
    plain = plain_page_one(512)
    print('// encrypted page 1 (512 bytes, key "secret"); plain byte i >= 24 is (7 i + 3) mod 256')
    print(f'"{encrypt_page(key, 1, plain).hex()}"')
    page2 = bytes((i * 7 + 3) & 0xFF for i in range(4096))
    print('// SHA-256 of encrypted page 2 (4096 bytes (7 i + 3) mod 256, key "secret")')
    print(f'"{hashlib.sha256(encrypt_page(key, 2, page2)).hexdigest()}"')


if __name__ == "__main__":
    main()
