"""OpenCV's side of bench/compare/run: reads top-down BGR frames from a raw
file (looping over it) and writes them with cv2.VideoWriter.

Prints one line of JSON: frames, wall seconds and processor seconds (user and
system, all threads) from opening the writer to its release, bytes written;
or {"unavailable": ...} with status 3 when the writer does not open."""

import argparse
import json
import os
import resource
import sys
import time

import cv2
import numpy as np

BACKENDS = {"mjpeg": cv2.CAP_OPENCV_MJPEG, "ffmpeg": cv2.CAP_FFMPEG}


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--backend", choices=sorted(BACKENDS), required=True)
    ap.add_argument("--fourcc", required=True, help="four characters, or 0")
    ap.add_argument("--quality", type=float, help="VIDEOWRITER_PROP_QUALITY, 1..100")
    ap.add_argument("--input", required=True)
    ap.add_argument("--width", type=int, required=True)
    ap.add_argument("--height", type=int, required=True)
    ap.add_argument("--frames", type=int, required=True)
    ap.add_argument("--output", required=True)
    args = ap.parse_args()

    fourcc = 0 if args.fourcc == "0" else cv2.VideoWriter_fourcc(*args.fourcc.ljust(4)[:4])
    frame_bytes = args.width * args.height * 3
    count = os.path.getsize(args.input) // frame_bytes
    frame = np.empty((args.height, args.width, 3), dtype=np.uint8)
    view = memoryview(frame).cast("B")

    cpu0, start = cpu_seconds(), time.perf_counter()
    writer = cv2.VideoWriter(args.output, BACKENDS[args.backend], fourcc, 25.0, (args.width, args.height))
    if not writer.isOpened():
        print(json.dumps({"unavailable": f"VideoWriter does not open {args.backend} / {args.fourcc!r}"}))
        return 3
    if args.quality is not None and not writer.set(cv2.VIDEOWRITER_PROP_QUALITY, args.quality):
        print(json.dumps({"unavailable": f"{args.backend} does not take VIDEOWRITER_PROP_QUALITY"}))
        return 3
    with open(args.input, "rb", buffering=0) as source:
        for i in range(args.frames):
            source.seek((i % count) * frame_bytes)
            if source.readinto(view) != frame_bytes:
                raise SystemExit("short read")
            writer.write(frame)
    writer.release()
    wall, cpu = time.perf_counter() - start, cpu_seconds() - cpu0
    print(json.dumps({"frames": args.frames, "wall_s": wall, "cpu_s": cpu, "bytes": os.path.getsize(args.output)}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
