#!/usr/bin/env python3
"""How far each click of the clapper lies from its flash in a recording.

    clapper_offsets.py FILE [--crop X,Y]

Reads any file FFmpeg reads, with its pictures showing the clapper's window
(320 x 80, at X,Y of the picture: 0,0 by default) and its sound holding the
clicks. Decodes both with ffmpeg (no other reader is trusted here):

- pictures, at a constant rate from the stream's first one, each cut to the
  window and shrunk to 16 x 1 grey pixels by area (the left eight: the flash,
  the right eight: the bars that count the milliseconds since it began);
- sound as 16-bit mono, from the stream's first sample.

A flash begins at the first picture whose left half is white, less the
milliseconds its bars show; a click begins at the first sample above a
quarter of full scale after 200 ms of quiet. Each flash is paired with the
click nearest to it (within half a second). Prints one line per pair,
"FLASH_S CLICK_S OFFSET_MS" (offset = click - flash, positive when the sound
comes late), and exits 1 when there is no pair.
"""
import array
import json
import subprocess
import sys


def probe(path):
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-show_entries", "stream=codec_type,start_time,r_frame_rate,sample_rate",
         "-of", "json", path], check=True, capture_output=True, text=True).stdout
    streams = json.loads(out)["streams"]
    video = next(s for s in streams if s["codec_type"] == "video")
    audio = next(s for s in streams if s["codec_type"] == "audio")
    num, den = video["r_frame_rate"].split("/")
    return (float(video.get("start_time", 0) or 0), float(num) / float(den),
            float(audio.get("start_time", 0) or 0), int(audio["sample_rate"]))


def flashes(path, crop, vstart, fps):
    x, y = crop
    raw = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-fps_mode", "cfr", "-r", str(fps), "-vf",
         f"crop=320:80:{x}:{y},scale=16:1:flags=area,format=gray", "-f", "rawvideo", "-"],
        check=True, capture_output=True).stdout
    found = []
    lit = False
    for i in range(len(raw) // 16):
        frame = raw[16 * i:16 * i + 16]
        now = sum(frame[:8]) / 8 > 128
        if now and not lit:
            elapsed = 0
            for bit in frame[8:]:
                elapsed = elapsed * 2 + (1 if bit > 128 else 0)
            if elapsed < 120:
                found.append(vstart + i / fps - elapsed / 1000)
        lit = now
    return found


def clicks(path, astart, rate):
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-ac", "1", "-f", "s16le", "-"],
                         check=True, capture_output=True).stdout
    samples = array.array("h")
    samples.frombytes(raw[:len(raw) // 2 * 2])
    found = []
    quiet = int(rate * 0.2)
    last_loud = -quiet - 1
    for i, v in enumerate(samples):
        if v > 8192 or v < -8192:
            if i - last_loud > quiet:
                found.append(astart + i / rate)
            last_loud = i
    return found


def main():
    path = sys.argv[1]
    crop = (0, 0)
    if len(sys.argv) > 3 and sys.argv[2] == "--crop":
        crop = tuple(int(v) for v in sys.argv[3].split(","))
    vstart, fps, astart, rate = probe(path)
    cs = clicks(path, astart, rate)
    pairs = 0
    for f in flashes(path, crop, vstart, fps):
        near = min(cs, key=lambda c: abs(c - f), default=None)
        if near is not None and abs(near - f) < 0.5:
            print(f"{f:.4f} {near:.4f} {(near - f) * 1000:.1f}")
            pairs += 1
    return 0 if pairs > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
