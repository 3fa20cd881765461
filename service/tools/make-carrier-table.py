#!/usr/bin/env python3
"""Converts python3-phonenumbers' carrier prefix data into the service's compact carrier table.

Usage: make-carrier-table.py OUTPUT

Table format (all integers little-endian):
  header, 32 bytes:
    magic        8 bytes  b"RVCARRT\\0"
    version      u32      1
    entryCount   u32
    nameCount    u32
    nameBytes    u32
    checksum     u64      FNV-1a 64 of every byte after the header
  entries, entryCount x 8 bytes, sorted by (digits, value), no duplicates:
    value        u32      the prefix digits as a number (country code + national prefix, at most 9 digits)
    name         u16      index into the names
    digits       u8       number of digits in the prefix (keeps "4470" apart from "447")
    reserved     u8       0
  name offsets, (nameCount + 1) x u32: name i is blob[offset[i], offset[i + 1])
  blob, nameBytes bytes of UTF-8, each distinct operator name once
The file is exactly as long as these parts add up to.
"""

import os
import struct
import sys
import tempfile

MAGIC = b"RVCARRT\0"
VERSION = 1
MAX_DIGITS = 9  # fits a u32 value
HEADER = struct.Struct("<8sIIIIQ")
ENTRY = struct.Struct("<IHBB")


def load_carrier_data():
    try:
        import phonenumbers.carrierdata as carrierdata
    except ImportError:
        # A Python outside the system's (pyenv, venv) does not see Debian's packages: look there too.
        sys.path.append("/usr/lib/python3/dist-packages")
        try:
            import phonenumbers.carrierdata as carrierdata
        except ImportError as error:
            sys.exit(f"make-carrier-table: python3-phonenumbers is not installed ({error})")
    return carrierdata.CARRIER_DATA


def english_name(names):
    if "en" in names:
        return names["en"]
    # No English name: take another language's, chosen the same way on every run.
    return names[sorted(names)[0]] if names else ""


def fnv1a64(data):
    value = 0xCBF29CE484222325
    for byte in data:
        value = ((value ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return value


def build(data):
    names = sorted({english_name(langs) for langs in data.values()})
    if len(names) > 0xFFFF:
        sys.exit("make-carrier-table: too many distinct operator names for a u16 index")
    index = {name: i for i, name in enumerate(names)}

    entries = []
    for prefix, langs in data.items():
        if not prefix.isdigit() or not prefix.isascii() or len(prefix) > MAX_DIGITS:
            sys.exit(f"make-carrier-table: unexpected prefix {prefix!r}")
        entries.append((len(prefix), int(prefix), index[english_name(langs)]))
    entries.sort()

    body = bytearray()
    for digits, value, name in entries:
        body += ENTRY.pack(value, name, digits, 0)
    blob = bytearray()
    offsets = [0]
    for name in names:
        blob += name.encode("utf-8")
        offsets.append(len(blob))
    body += struct.pack(f"<{len(offsets)}I", *offsets)
    body += blob

    header = HEADER.pack(MAGIC, VERSION, len(entries), len(names), len(blob), fnv1a64(body))
    return header + bytes(body)


def write_atomically(path, content):
    directory = os.path.dirname(os.path.abspath(path))
    fd, temp = tempfile.mkstemp(prefix=".carriers-", dir=directory)
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(content)
            out.flush()
            os.fsync(out.fileno())
        os.chmod(temp, 0o644)
        os.replace(temp, path)
    except BaseException:
        os.unlink(temp)
        raise


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make-carrier-table.py OUTPUT")
    data = load_carrier_data()
    if not data:
        sys.exit("make-carrier-table: the carrier data is empty")
    write_atomically(sys.argv[1], build(data))


if __name__ == "__main__":
    main()
