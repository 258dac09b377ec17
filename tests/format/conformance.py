#!/usr/bin/env python3
"""Archives built from docs/FORMAT.md alone, with an encoder of its own, so
that the document, not the shared record codec, is what the engine is held
to.  Each case names the command, the first volume's bytes (or what makes
the volume files), and the tool's whole output.  No case may wait: one that
has not ended after TIMEOUT seconds fails.

    conformance.py DVKDLL
"""
import ctypes
import ctypes.util
import os
import struct
import subprocess
import sys
import tempfile

_xxhash = ctypes.CDLL(ctypes.util.find_library("xxhash") or "libxxhash.so.0")
_xxhash.XXH3_64bits.restype = ctypes.c_uint64
_xxhash.XXH3_64bits.argtypes = [ctypes.c_char_p, ctypes.c_size_t]

TIMEOUT = 20
SIGNATURE = bytes([0x8B, 0x56, 0x53, 0x4B, 0x0D, 0x0A, 0x1A, 0x0A])


def xxh3(data):
    return _xxhash.XXH3_64bits(data, len(data))


def sealed(body):
    return body + struct.pack("<Q", xxh3(body))


def volume(archive_id=1, number=0, flags=1, offset=0):
    return sealed(SIGNATURE + struct.pack("<QIIQ", archive_id, number, flags, offset))


def archive_header(comment=b"", major=1, minor=0, flags=0, length=None):
    length = len(comment) if length is None else length
    return sealed(struct.pack("<HHII", major, minor, flags, length) + comment)


def entry(name=b"a", data=b"xy", kind=0, method=0, permissions=0o644, flags=0,
          size=None, stored=None, checksum=None, seconds=0, nanoseconds=0,
          reserved=0, comment=b"", payload=None):
    payload = data if payload is None else payload
    size = len(data) if size is None else size
    stored = len(payload) if stored is None else stored
    checksum = xxh3(data) if checksum is None else checksum
    fixed = b"VENT" + struct.pack("<BBHHHIQQQqII", kind, method, len(name), len(comment),
                                  permissions, flags, size, stored, checksum, seconds,
                                  nanoseconds, reserved)
    return sealed(fixed + name + comment) + payload


def end(count, reserved=0):
    return sealed(b"VEND" + struct.pack("<IQ", reserved, count))


LIST_HEAD = "\r\nFile                       Size\r\n-------------------------------"
HEADER_BROKEN = "\r\nFile header broken"


def testing(name):
    return "\r\nTesting " + name.rjust(45)


# (what, command, first volume's bytes, exit status, whole standard output)
CASES = [
    ("a sound archive", "T", volume() + archive_header(b"hi") + entry() + end(1),
     0, "\r\nComment:\r\nhi\r\n\r\n" + testing("a") + " Ok"),
    ("a newer minor version and an optional flag are read as 1.0", "T",
     volume() + archive_header(minor=7, flags=1 << 16) + entry() + end(1), 0, testing("a") + " Ok"),
    ("an unknown required flag", "L", volume() + archive_header(flags=1) + end(0), 1, ""),
    ("a newer major version", "L", volume() + archive_header(major=2) + end(0), 1, ""),
    ("major version 0", "L", volume() + archive_header(major=0) + end(0),
     1, "\r\nc.vsk: archive header broken"),
    ("a comment holding NUL", "L", volume() + archive_header(b"a\0b") + end(0),
     1, "\r\nc.vsk: archive header broken"),
    ("a comment holding ESC", "L", volume() + archive_header(b"\x1b]0;title\x07") + end(0),
     1, "\r\nc.vsk: archive header broken"),
    ("a comment holding DEL", "L", volume() + archive_header(b"a\x7f") + end(0),
     1, "\r\nc.vsk: archive header broken"),
    ("a comment may hold TAB, LF and CR, and a name bytes 128-255", "L",
     volume() + archive_header(b"a\tb\r\nc\x80") + entry(name=b"caf\xc3\xa9") + end(1),
     0, "\r\nComment:\r\na\tb\r\nc\x80\r\n\r\n" + LIST_HEAD + "\r\ncaf\xc3\xa9 2 "),
    ("a newer major version whose header the first volume cuts", "L",
     volume() + archive_header(b"comment", major=2)[:-3], 1, "\r\nc.vsk: archive header broken"),
    ("a comment length past 65,535", "L", volume() + archive_header(b"x", length=70000) + end(0),
     1, "\r\nc.vsk: archive header broken"),
    ("the archive header cut by the end of the first volume", "L",
     volume() + archive_header(b"comment")[:-3], 1, "\r\nc.vsk: archive header broken"),
    ("a later volume opened as the first", "L", volume(number=1) + archive_header() + end(0),
     1, "\r\nc.vsk is not VESK archive"),
    ("a signature broken by line-end conversion", "L",
     (volume() + archive_header() + end(0)).replace(b"\r\n", b"\n", 1),
     1, "\r\nc.vsk is not VESK archive"),
    ("a first volume not at stream offset 0", "L", volume(offset=5) + archive_header() + end(0),
     1, "\r\nc.vsk: archive header broken"),
    ("a reserved volume flag", "L", volume(flags=3) + archive_header() + end(0), 1, ""),
    ("an unknown method lists", "L",
     volume() + archive_header() + entry(method=9, payload=b"??") + end(1),
     0, LIST_HEAD + "\r\na 2 "),
    ("an unknown method does not test", "T",
     volume() + archive_header() + entry(method=9, payload=b"??") + end(1),
     1, testing("a") + "Unknown archive format"),
    ("an entry comment shows in the listing only", "L",
     volume() + archive_header() + entry(comment=b"note") + end(1),
     0, LIST_HEAD + "\r\na 2 \r\nComment:\r\nnote\r\n\r\n"),
    ("a size past 4 GiB is listed whole", "L",
     volume() + archive_header() + entry(name=b"big", method=9, size=5 << 30, payload=b"") + end(1),
     0, LIST_HEAD + "\r\nbig 5368709120 "),
    ("bytes after the end record are ignored", "T",
     volume() + archive_header() + entry() + end(1) + b"trailing", 0, testing("a") + " Ok"),
    ("a wrong data checksum", "T", volume() + archive_header() + entry(checksum=5) + end(1),
     1, testing("a") + "CRC error"),
    ("data cut short by the end of the archive", "T",
     volume() + archive_header() + entry(data=b"x" * 100)[:-10], 1, testing("a") + "CRC error"),
]

BROKEN_ENTRY_HEADERS = [
    ("a name holding NUL", entry(name=b"a\0b")),
    ("a name holding ESC", entry(name=b"a\x1b[2Jb")),
    ("a name holding CR LF", entry(name=b"a\r\n Ok")),
    ("a name holding TAB", entry(name=b"a\tb")),
    ("a name holding byte 31", entry(name=b"a\x1f")),
    ("a name holding DEL", entry(name=b"a\x7f")),
    ("an entry comment holding ESC", entry(comment=b"\x1b[8m")),
    ("an entry comment holding NUL", entry(comment=b"a\0b")),
    ("a directory of method 1", entry(kind=1, data=b"", method=1)),
    ("a directory whose data checksum is not empty data's", entry(kind=1, data=b"", checksum=5)),
    ("a name of 260 bytes", entry(name=b"n" * 260)),
    ("kind 2", entry(kind=2, data=b"")),
    ("a reserved permission bit", entry(permissions=0o4644)),
    ("entry flags set", entry(flags=1)),
    ("reserved field set", entry(reserved=1)),
    ("nanoseconds of 10^9", entry(nanoseconds=10**9)),
    ("a directory with data", entry(kind=1)),
    ("a stored entry whose sizes differ", entry(stored=1, payload=b"x")),
    ("a size of 2^63", entry(method=9, size=1 << 63, payload=b"")),
    ("an unknown tag", b"VENX" + entry()[4:]),
    ("a header checksum mismatch", entry()[:-3] + b"\0\0\0"),
]
for what, record in BROKEN_ENTRY_HEADERS:
    CASES.append(("broken entry header: " + what, "L",
                  volume() + archive_header() + record + end(1), 1, LIST_HEAD + HEADER_BROKEN))

BROKEN_END_RECORDS = [
    ("missing", b""),
    ("counting too many", end(2)),
    ("with its reserved field set", end(1, reserved=1)),
    ("cut short", end(1)[:-1]),
]
for what, record in BROKEN_END_RECORDS:
    CASES.append(("end record " + what, "L", volume() + archive_header() + entry() + record,
                  1, LIST_HEAD + "\r\na 2 " + HEADER_BROKEN))


# Volume files that are not regular files: the reader must neither wait on
# them nor read them.
def fifo_archive(folder):
    os.mkfifo(os.path.join(folder, "c.vsk"))


def fifo_second_volume(folder):
    stream = archive_header() + entry(data=b"x" * 100) + end(1)
    first_payload = stream[:100]  # the entry header and some of its data
    with open(os.path.join(folder, "c.vsk"), "wb") as f:
        f.write(volume(flags=0) + first_payload)
    os.mkfifo(os.path.join(folder, "c.v01"))


CASES += [
    ("a FIFO as the archive", "L", fifo_archive, 1, "\r\nCannot open c.vsk"),
    ("a FIFO as the second volume", "T", fifo_second_volume, 1, testing("a") + "Bad volume"),
]


def run_case(tool, folder, command, archive):
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    if callable(archive):
        archive(folder)
    else:
        with open(os.path.join(folder, "c.vsk"), "wb") as f:
            f.write(archive)
    try:
        done = subprocess.run([tool, command, "c.vsk"], cwd=folder, capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        return None, "(still running after %d seconds)" % TIMEOUT
    return done.returncode, done.stdout.decode("latin-1")


def main():
    tool = os.path.abspath(sys.argv[1])
    failed = 0
    with tempfile.TemporaryDirectory() as folder:
        for what, command, archive, status, output in CASES:
            got_status, got_output = run_case(tool, folder, command, archive)
            if (got_status, got_output) != (status, output):
                failed += 1
                print(f"FAIL {what}: status {got_status}, output {got_output!r}; "
                      f"wanted {status}, {output!r}")
    print(f"{len(CASES) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
