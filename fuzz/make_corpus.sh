#!/usr/bin/env bash
# Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/: small
# AVI files in the layout this library writes (complete, never completed, cut
# in the middle of a chunk, compressed-looking streams), run-length inputs,
# and a few recorder scripts. Every seed is a few hundred bytes.
set -euo pipefail
cd "$(dirname "$0")"
python3 - <<'PY'
import os, struct

def chunk(fourcc, body):
    pad = b"\0" if len(body) % 2 else b""
    return fourcc + struct.pack("<I", len(body)) + body + pad

def lst(form, body):
    return b"LIST" + struct.pack("<I", 4 + len(body)) + form + body

def avi(frames, compression=b"\0\0\0\0", ckid=b"00db", index=True, counts=True, start=0):
    w, h = 4, 2
    n = len(frames) if counts else 0
    largest = max((len(f) for f in frames), default=0)
    avih = struct.pack("<10I16x", 40000, largest * 25, 0, 0x910, n, 0, 1, largest, w, h)
    strh = b"vids" + compression + struct.pack("<IHHIIIIIIIIhhhh", 0, 0, 0, 0, 1, 25, start, n, largest,
                                               0xFFFFFFFF, 0, 0, 0, w, h)
    strf = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, struct.unpack("<I", compression)[0], 0, 0, 0, 0, 0)
    hdrl = lst(b"hdrl", chunk(b"avih", avih) + lst(b"strl", chunk(b"strh", strh) + chunk(b"strf", strf) +
                                                  chunk(b"JUNK", b"\0" * 16)))
    movi_body, entries, offset = b"movi", [], 4
    for f in frames:
        c = chunk(ckid, f)
        entries.append(struct.pack("<4I", struct.unpack("<I", ckid)[0], 0x10 if f else 0, offset, len(f)))
        movi_body += c
        offset += len(c)
    movi = b"LIST" + struct.pack("<I", len(movi_body) if counts else 4) + movi_body
    idx1 = chunk(b"idx1", b"".join(entries)) if index else b""
    body = b"AVI " + hdrl + movi + idx1
    return b"RIFF" + struct.pack("<I", len(body) if counts else 4 + len(hdrl) + 12 - 8 + 8) + body

raw = [bytes([i * 3 + j for j in range(24)]) for i in range(3)]
jpeg = [b"\xff\xd8\xff\xdb" + bytes(range(i, i + 20)) + b"\xff\xd9" for i in range(3)]
h264 = [b"\0\0\0\1\x67\x42\0\x0a\0\0\0\1\x68\xce\0\0\0\1\x65\x88" + bytes(8),
        b"\0\0\0\1\x41\x9a" + bytes(10), b""]
zmbv = [b"\x01\x00\x01\x01\x08\x08" + bytes(10), b"\x00" + bytes(7)]
seeds = {
    "complete.avi": avi(raw),
    "never-completed.avi": avi(raw, index=False, counts=False),
    "cut-in-a-chunk.avi": avi(raw, index=False, counts=False)[:-10],
    "index-cut-short.avi": avi(raw)[:-20],
    "skipped.avi": avi([raw[0], b"", raw[1]], start=7),
    "mjpg.avi": avi(jpeg, compression=b"MJPG", ckid=b"00dc", index=False, counts=False),
    "h264.avi": avi(h264, compression=b"H264", ckid=b"00dc", index=False),
    "zmbv.avi": avi(zmbv, compression=b"ZMBV", ckid=b"00dc"),
}
for target in ("fuzz_repair", "fuzz_fileinfo"):
    os.makedirs(f"corpus/{target}", exist_ok=True)
    for name, data in seeds.items():
        open(f"corpus/{target}/{name}", "wb").write(data)

runlength = {
    "runs": b"\0" * 300 + b"ab" * 20 + b"c" * 129,
    "literal": bytes(range(256)),
    "packets": bytes([2, 1, 2, 3, 0xFE, 9, 0x80, 0x81, 7]),
    "cut": bytes([5, 1, 2]),
}
os.makedirs("corpus/fuzz_runlength", exist_ok=True)
for name, data in runlength.items():
    open(f"corpus/fuzz_runlength/{name}", "wb").write(data)

# Recorder scripts: the bytes choose operations and arguments; these start a
# recording and hand in frames, so that the fuzzer begins past the setup.
os.makedirs("corpus/fuzz_recorder", exist_ok=True)
for i in range(4):
    script = bytes([(i * 37 + j * 11) & 0xFF for j in range(160)])
    open(f"corpus/fuzz_recorder/script{i}", "wb").write(script)
PY
echo "corpus written to $(pwd)/corpus"
