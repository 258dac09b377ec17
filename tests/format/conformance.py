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
_zstd = ctypes.CDLL(ctypes.util.find_library("zstd") or "libzstd.so.1")
_zstd.ZSTD_compressBound.restype = ctypes.c_size_t
_zstd.ZSTD_compressBound.argtypes = [ctypes.c_size_t]
_zstd.ZSTD_compress.restype = ctypes.c_size_t
_zstd.ZSTD_compress.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t,
                                ctypes.c_int]
_zstd.ZSTD_isError.restype = ctypes.c_uint
_zstd.ZSTD_isError.argtypes = [ctypes.c_size_t]

TIMEOUT = 20
SIGNATURE = bytes([0x8B, 0x56, 0x53, 0x4B, 0x0D, 0x0A, 0x1A, 0x0A])


def xxh3(data):
    return _xxhash.XXH3_64bits(data, len(data))


def zstd(data, level=3):
    """One frame that declares its content size and carries no checksum of its own."""
    out = ctypes.create_string_buffer(_zstd.ZSTD_compressBound(len(data)))
    size = _zstd.ZSTD_compress(out, len(out), data, len(data), level)
    assert not _zstd.ZSTD_isError(size)
    return out.raw[:size]


def sealed(body):
    return body + struct.pack("<Q", xxh3(body))


def volume(archive_id=1, number=0, flags=1, offset=0):
    return sealed(SIGNATURE + struct.pack("<QIIQ", archive_id, number, flags, offset))


def archive_header(comment=b"", major=1, minor=0, flags=0, length=None):
    length = len(comment) if length is None else length
    return sealed(struct.pack("<HHII", major, minor, flags, length) + comment)


def entry(name=b"a", data=b"xy", kind=0, method=0, permissions=0o644, flags=0,
          size=None, stored=None, checksum=None, seconds=0, nanoseconds=0,
          reserved=0, comment=b"", payload=None, area=b""):
    """`area`: the metadata area (the metadata flag only), its length in the flags' bits 0-15."""
    payload = data if payload is None else payload
    size = len(data) if size is None else size
    stored = len(payload) if stored is None else stored
    checksum = xxh3(data) if checksum is None else checksum
    fixed = b"VENT" + struct.pack("<BBHHHIQQQqII", kind, method, len(name), len(comment),
                                  permissions, flags | len(area), size, stored, checksum, seconds,
                                  nanoseconds, reserved)
    return sealed(fixed + name + comment + area) + payload


def end(count, reserved=0):
    return sealed(b"VEND" + struct.pack("<IQ", reserved, count))


BLOCKS = 2  # the archive flag of blocks and chunked entries


def member(name, data=b"", kind=0, **fields):
    """A member's header: method 3, no data of its own."""
    return entry(name=name, data=data, kind=kind, method=3, payload=b"", **fields)


def block(members, data, count=None, headers_frame=None, data_frame=None, size=None, reserved=0):
    """A block record of member headers and the members' data concatenated."""
    headers = b"".join(members)
    headers_frame = zstd(headers) if headers_frame is None else headers_frame
    data_frame = (zstd(data) if data else b"") if data_frame is None else data_frame
    count = len(members) if count is None else count
    size = len(data) if size is None else size
    fixed = b"VBLK" + struct.pack("<IIIIIQ", count, len(headers), len(headers_frame), size,
                                  len(data_frame), reserved)
    return sealed(fixed) + headers_frame + data_frame


def chunked(name, data, chunk_size=1 << 16, frames=None):
    """A method 2 entry: each piece of chunk_size bytes one frame behind its length."""
    pieces = [data[i:i + chunk_size] for i in range(0, len(data), chunk_size)]
    frames = [zstd(piece) for piece in pieces] if frames is None else frames
    stored = b"".join(struct.pack("<I", len(frame)) + frame for frame in frames)
    return entry(name=name, data=data, method=2, reserved=chunk_size, payload=stored)


def text(size, seed):
    words = [b"alpha", b"beta", b"gamma", b"delta", b"epsilon", b"zeta", b"eta", b"theta"]
    out, state = [], seed
    while sum(map(len, out)) < size:
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        out.append(words[state % len(words)] + (b"\n" if state % 7 == 0 else b" "))
    return b"".join(out)[:size]


def flagged(*records, comment=b""):
    """The first volume of a one-volume archive with the blocks flag."""
    return volume() + archive_header(comment, minor=1, flags=BLOCKS) + b"".join(records)


def volumes_cut_at(stream, cuts):
    """Volume files holding `stream` cut at the stream offsets `cuts`."""
    def make(folder):
        bounds = [0] + list(cuts) + [len(stream)]
        for number in range(len(bounds) - 1):
            last = 1 if number == len(bounds) - 2 else 0
            payload = stream[bounds[number]:bounds[number + 1]]
            name = "c.vsk" if number == 0 else "c.v%02d" % number
            with open(os.path.join(folder, name), "wb") as f:
                f.write(volume(number=number, flags=last, offset=bounds[number]) + payload)
    return make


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
    ("an unknown required flag", "L", volume() + archive_header(flags=1 << 15) + end(0), 1, ""),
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
    ("kind 2 without the links flag", entry(kind=2, data=b"t")),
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

LINKS = 1  # the archive flag


def link(target, **fields):
    return entry(name=b"l", data=target, kind=2, permissions=0o777, **fields)


CASES += [
    ("a link lists its target's length", "L",
     volume() + archive_header(minor=1, flags=LINKS) + link(b"../x/y") + end(1), 0, LIST_HEAD + "\r\nl 6 "),
    ("a link tests", "T", volume() + archive_header(minor=1, flags=LINKS) + link(b"/abs") + end(1),
     0, testing("l") + " Ok"),
    ("a link whose target holds NUL is damaged", "T",
     volume() + archive_header(minor=1, flags=LINKS) + link(b"a\0b") + end(1), 1, testing("l") + "CRC error"),
]
BROKEN_LINK_HEADERS = [
    ("an empty link target", link(b"")),
    ("a link target of 4096 bytes", link(b"t" * 4096)),
    ("a link of method 2", link(b"t", method=2, payload=b"")),
    ("kind 3", entry(kind=3)),
]
for what, record in BROKEN_LINK_HEADERS:
    CASES.append(("broken entry header: " + what, "L",
                  volume() + archive_header(minor=1, flags=LINKS) + record + end(1), 1, LIST_HEAD + HEADER_BROKEN))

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


SMALL_A, SMALL_B, BIG = text(3000, 1), text(5000, 2), text(200000, 3)
SOUND_BLOCK = block([member(b"d/a", SMALL_A, comment=b"first"), member(b"d/empty"),
                     member(b"d/b", SMALL_B, seconds=-1, nanoseconds=5), member(b"d", kind=1)],
                    SMALL_A + SMALL_B)
SOUND_BLOCK_LISTED = (LIST_HEAD + "\r\nd/a 3000 \r\nComment:\r\nfirst\r\n\r\n"
                      "\r\nd/empty 0 \r\nd/b 5000 \r\nd 0 ")
SOUND_BLOCK_TESTED = "".join(testing(n) + " Ok" for n in ("d/a", "d/empty", "d/b", "d"))

# A sound 1.1 stream: a block, a chunked entry, an entry of method 1, an
# empty block of one directory and an entry of method 0.
STREAM_11 = (archive_header(minor=1, flags=BLOCKS) + SOUND_BLOCK + chunked(b"big", BIG) +
             entry(name=b"one", data=SMALL_A, method=1, payload=zstd(SMALL_A)) +
             block([member(b"e", kind=1)], b"") + entry(name=b"plain") + end(8))
STREAM_11_NAMES = ("d/a", "d/empty", "d/b", "d", "big", "one", "e", "plain")


def stream_11_tested(breaks_before=0, breaks_after=None):
    """The test output of STREAM_11, with the line break the tool starts at
    each volume it moves to: before the first member while it reads the
    block's headers, after a name while it reads that entry's data (the
    block's data frame is read for its first member)."""
    breaks_after = breaks_after or {}
    lines = [testing(n) + "\r\n" * breaks_after.get(n, 0) + " Ok" for n in STREAM_11_NAMES]
    return "\r\n" * breaks_before + "".join(lines)


STREAM_11_TESTED = stream_11_tested()
# Where the second record, the first block, starts in the stream, and its parts.
BLOCK_AT = len(archive_header(minor=1, flags=BLOCKS))
BLOCK_HEADERS_AT = BLOCK_AT + 40
BLOCK_DATA_AT = BLOCK_HEADERS_AT + struct.unpack_from("<I", SOUND_BLOCK, 12)[0]
CHUNKS_AT = BLOCK_AT + len(SOUND_BLOCK) + 56 + 3 + 8  # the chunked entry's data
CHUNKS_END = BLOCK_AT + len(SOUND_BLOCK) + len(chunked(b"big", BIG))

CASES += [
    ("1.1: a block lists without its data", "L", flagged(SOUND_BLOCK, end(4)), 0, SOUND_BLOCK_LISTED),
    ("1.1: a block tests member by member", "T", flagged(SOUND_BLOCK, end(4)), 0, SOUND_BLOCK_TESTED),
    ("1.1: blocks, chunks and plain entries together", "T", volume() + STREAM_11, 0, STREAM_11_TESTED),
    ("1.1: a block cut in its fixed part by a volume's end", "T",
     volumes_cut_at(STREAM_11, [BLOCK_AT + 1]), 0, stream_11_tested(breaks_before=1)),
    ("1.1: a block cut in its headers frame, a chunk in its length", "T",
     volumes_cut_at(STREAM_11, [BLOCK_HEADERS_AT + 3, CHUNKS_AT + 2]), 0,
     stream_11_tested(breaks_before=1, breaks_after={"big": 1})),
    ("1.1: a block cut in its data frame, chunks in every volume", "T",
     volumes_cut_at(STREAM_11, [BLOCK_DATA_AT + 5] + list(range(CHUNKS_AT + 100, CHUNKS_END, 997))), 0,
     stream_11_tested(breaks_after={"d/a": 1, "big": len(range(CHUNKS_AT + 100, CHUNKS_END, 997))})),
    ("1.1: an entry of 1.0 in a 1.1 archive is read as before", "T",
     flagged(entry(), end(1)), 0, testing("a") + " Ok"),
    ("1.1: the end record counts members, not blocks", "L", flagged(SOUND_BLOCK, end(1)),
     1, SOUND_BLOCK_LISTED + HEADER_BROKEN),
    ("1.1: a block without the flag is a broken header", "L",
     volume() + archive_header() + SOUND_BLOCK + end(4), 1, LIST_HEAD + HEADER_BROKEN),
    ("1.1: a chunked entry without the flag: offset 52 is reserved", "L",
     volume() + archive_header() + chunked(b"big", BIG) + end(1), 1, LIST_HEAD + HEADER_BROKEN),
    ("1.1: a damaged data frame fails the first member", "T",
     flagged(block([member(b"a", SMALL_A), member(b"b", SMALL_B)], SMALL_A + SMALL_B,
                   data_frame=zstd(SMALL_A + SMALL_B)[:-1] + b"\0"), end(2)), 1, testing("a") + "CRC error"),
    ("1.1: a member's wrong checksum fails it after the members before it", "T",
     flagged(block([member(b"a", SMALL_A), member(b"b", SMALL_B, checksum=5)], SMALL_A + SMALL_B), end(2)),
     1, testing("a") + " Ok" + testing("b") + "CRC error"),
    ("1.1: a chunk of the wrong decoded size", "T",
     flagged(chunked(b"big", BIG, frames=[zstd(BIG[:60000])] + [zstd(BIG[i:i + 65536])
                                                               for i in range(65536, len(BIG), 65536)]), end(1)),
     1, testing("big") + "CRC error"),
    ("1.1: bytes after the last chunk", "T",
     flagged(chunked(b"big", BIG, frames=[zstd(BIG[i:i + 65536]) for i in range(0, len(BIG), 65536)] +
                     [zstd(b"x")]), end(1)), 1, testing("big") + "CRC error"),
    ("1.1: a chunk holding a skippable frame", "T",
     flagged(chunked(b"small", SMALL_A, frames=[b"\x50\x2a\x4d\x18\0\0\0\0" + zstd(SMALL_A)]), end(1)),
     1, testing("small") + "CRC error"),
]

BROKEN_BLOCKS = [
    ("members counted one too many", block([member(b"a", SMALL_A)], SMALL_A, count=2)),
    ("no members", block([], b"", count=0, headers_frame=zstd(b"x"))),
    ("sizes not adding up to the data size", block([member(b"a", SMALL_A)], SMALL_A, size=len(SMALL_A) + 1,
                                                   data_frame=zstd(SMALL_A + b"x"))),
    ("a member of method 1", block([entry(name=b"a", data=SMALL_A, method=1, payload=b"")], SMALL_A)),
    ("a member with data of its own", block([entry(name=b"a", data=b"xy", method=3, payload=b"",
                                                   stored=2)], b"xy")),
    ("a directory member of method 0", block([entry(name=b"d", data=b"", kind=1)], b"")),
    ("headers that are no frame", block([member(b"a")], b"", headers_frame=b"not a frame")),
    ("headers of the wrong size", block([member(b"a")], b"", headers_frame=zstd(member(b"a") + b"x"))),
    ("a reserved field set", block([member(b"a")], b"", reserved=1)),
    ("a data frame where there is no data", block([member(b"a")], b"", data_frame=zstd(b"x"))),
]
for what, record in BROKEN_BLOCKS:
    CASES.append(("1.1: broken block: " + what, "L", flagged(record, end(1)), 1, LIST_HEAD + HEADER_BROKEN))
CASES += [
    ("1.1: a method 3 entry outside a block", "L", flagged(member(b"a"), end(1)), 1, LIST_HEAD + HEADER_BROKEN),
    ("1.1: a block's fixed part whose checksum is wrong", "L",
     flagged(SOUND_BLOCK[:12] + b"\xff" + SOUND_BLOCK[13:], end(4)), 1, LIST_HEAD + HEADER_BROKEN),
    ("1.1: chunks of 3 times 2^16", "L",
     flagged(entry(name=b"big", data=BIG, method=2, reserved=3 << 16, payload=b"????"), end(1)),
     1, LIST_HEAD + HEADER_BROKEN),
]

METADATA = 8  # the archive flag of metadata areas (minor version 2)


def item(kind, value):
    """One item of a metadata area: its type, its value's length, its value."""
    return struct.pack("<BH", kind, len(value)) + value


def with_metadata(*records):
    """The first volume of a one-volume archive with the metadata flag, ended."""
    return volume() + archive_header(minor=2, flags=METADATA) + b"".join(records) + end(len(records))


OWNER = item(1, struct.pack("<II", 0, 0)) + item(2, b"root") + item(3, b"root")


def sparse(name, size, extents, data):
    """A method 1 file of `size` bytes holding `data`, the extents' bytes, under a map of `extents`."""
    area = item(7, b"".join(struct.pack("<QQ", offset, length) for offset, length in extents))
    return entry(name=name, data=data, method=1, size=size, payload=zstd(data), area=area)


def extracting(name):
    return "\r\nExtracting " + name.rjust(45)


CASES += [
    ("1.2: an owner's ids and names test", "T", with_metadata(entry(area=OWNER)), 0, testing("a") + " Ok"),
    ("1.2: an item running past the area", "T",
     with_metadata(entry(area=OWNER[:-1] + b"\x05\x09\x00a")), 1, testing("a") + "CRC error"),
    ("1.2: items of types not ascending", "T",
     with_metadata(entry(area=item(2, b"root") + item(1, struct.pack("<II", 0, 0)))), 1, testing("a") + "CRC error"),
    ("1.2: an unknown optional item is passed over", "T",
     with_metadata(entry(area=item(200, b"later"))), 0, testing("a") + " Ok"),
    ("1.2: an unknown required item", "T",
     with_metadata(entry(area=item(100, b"later"))), 1, testing("a") + "Unknown archive format"),
    ("1.2: a hard link's first name in a file of its own data", "T",
     with_metadata(entry(area=item(6, b"first"))), 1, testing("a") + "CRC error"),
    ("1.2: a sparse file lists its whole size", "L",
     with_metadata(sparse(b"s", 1 << 20, [(4096, 2), (1 << 19, 3)], b"xyabc")), 0, LIST_HEAD + "\r\ns 1048576 "),
    ("1.2: a sparse file tests its extents' bytes", "T",
     with_metadata(sparse(b"s", 1 << 20, [(4096, 2), (1 << 19, 3)], b"xyabc")), 0, testing("s") + " Ok"),
    ("1.2: extents that touch", "T",
     with_metadata(sparse(b"s", 100, [(0, 2), (2, 3)], b"xyabc")), 1, testing("s") + "CRC error"),
    ("1.2: an extent past the size", "T",
     with_metadata(sparse(b"s", 100, [(98, 5)], b"xyabc")), 1, testing("s") + "CRC error"),
    ("1.2: a backslash is a byte of a name", "X",
     with_metadata(entry(name=b"a\\b")), 0, extracting("a\\b") + " Ok"),
    ("a backslash in a name without the metadata flag", "X",
     volume() + archive_header() + entry(name=b"a\\b") + end(1), 1, extracting("a\\b") + "File create error"),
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
