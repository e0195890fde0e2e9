#!/usr/bin/env python3
"""Plays an AVI file with one reader and prints two lines: the numbers the
pictures carry, in the order the reader shows them, and the time the reader
gives each, in seconds ("-" where it gives none), separated by spaces.

    read_frames.py READER FILE WIDTH HEIGHT WORKDIR

READER is ffmpeg, gstreamer, mpv, vlc or opencv. A picture's number is
written into it as 8 blocks of 16 x 16 pixels along its top left edge, bit 0
first, light for 1. mpv plays the file into a lossless Matroska file, read
back by FFmpeg: the times are mpv's. VLC saves each picture it shows as an
image (scene filter), with no times.
Exit code 77 when the reader is not installed.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile


def number(frame, width, offset):
    n = 0
    for bit in range(8):
        at = offset + ((8 * width) + bit * 16 + 8) * 3
        if frame[at] > 128:
            n |= 1 << bit
    return n


def numbers(raw, width, height):
    size = width * height * 3
    return [number(raw, width, i * size) for i in range(len(raw) // size)]


def ffmpeg_read(path, width, height):
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-vsync",
                          "passthrough", "-"], capture_output=True, check=True).stdout
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "frame=best_effort_timestamp_time", "-of", "csv=p=0", path], capture_output=True, text=True,
                         check=True).stdout
    times = []
    for line in out.split():
        value = line.split(",")[0]
        times.append(None if value in ("", "N/A") else float(value))
    return numbers(raw, width, height), times


def gstreamer(path, width, height, work):
    if shutil.which("gst-launch-1.0") is None:
        sys.exit(77)
    for element in ("avidemux", "h264parse", "avdec_h264"):
        if subprocess.run(["gst-inspect-1.0", "--exists", element]).returncode != 0:
            sys.exit(77)
    raw_path = os.path.join(work, "gst.rgb")
    r = subprocess.run(["gst-launch-1.0", "-v", "filesrc", "location=" + path, "!", "avidemux", "!", "h264parse", "!",
                        "avdec_h264", "!", "videoconvert", "!", "video/x-raw,format=RGB", "!", "identity",
                        "silent=false", "!", "filesink", "location=" + raw_path], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(r.stderr[-400:])
    times = []
    for m in re.finditer(r"identity0:sink\).*?pts: (none|(\d+):(\d+):([\d.]+))", r.stdout):
        times.append(None if m.group(1) == "none" else int(m.group(2)) * 3600 + int(m.group(3)) * 60 +
                     float(m.group(4)))
    with open(raw_path, "rb") as f:
        return numbers(f.read(), width, height), times


def unprivileged(cmd, work):
    """VLC refuses to run as root: run it as nobody, in a folder nobody may write."""
    if os.geteuid() != 0:
        return cmd
    os.chmod(work, 0o777)
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env", "HOME=" + work] + cmd


def mpv(path, width, height, work):
    if shutil.which("mpv") is None:
        sys.exit(77)
    out = os.path.join(work, "mpv.mkv")
    subprocess.run(["mpv", "--no-config", "--really-quiet", "--no-audio", path, "--o=" + out, "--ovc=ffv1"],
                   capture_output=True, check=True)
    return ffmpeg_read(out, width, height)


def vlc(path, width, height, work):
    if shutil.which("cvlc") is None:
        sys.exit(77)
    # A folder of its own under the system's temporary folder, which nobody
    # can reach when VLC runs as nobody (WORKDIR may lie in a private folder).
    own = tempfile.mkdtemp(prefix="read-frames-vlc-")
    try:
        copy = os.path.join(own, "input.avi")
        shutil.copyfile(path, copy)
        os.chmod(copy, 0o644)
        # VLC's scene filter saves each picture its video output shows, in
        # the order shown, without times; it gives them the shape of the
        # picture's aspect, so they are scaled back.
        # It plays in real time: late pictures are neither dropped nor skipped.
        subprocess.run(unprivileged(["cvlc", "-q", "--no-audio", "--no-drop-late-frames", "--no-skip-frames",
                                     "--vout=dummy", "--video-filter=scene",
                                     "--scene-format=png", "--scene-ratio=1", "--scene-prefix=f",
                                     "--scene-path=" + own, "--play-and-exit", copy], own),
                       capture_output=True, check=True, timeout=120)
        images = sorted(f for f in os.listdir(own) if f.startswith("f") and f.endswith(".png"))
        found = []
        for image in images:
            raw = subprocess.run(["ffmpeg", "-v", "error", "-i", os.path.join(own, image), "-vf",
                                  f"scale={width}:{height}", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                                 capture_output=True, check=True).stdout
            found += numbers(raw, width, height)
        return found, [None] * len(found)
    finally:
        shutil.rmtree(own, ignore_errors=True)


def opencv(path, width, height):
    try:
        import cv2
    except ImportError:
        sys.exit(77)
    capture = cv2.VideoCapture(path)
    found, times = [], []
    while True:
        ok, frame = capture.read()
        if not ok:
            break
        rgb = frame[:, :, ::-1].tobytes()
        found.append(number(rgb, width, 0))
        ms = capture.get(cv2.CAP_PROP_POS_MSEC)
        # Past the last chunk OpenCV gives the drained pictures no time (0).
        times.append(ms / 1000.0 if ms > 0 or not found[:-1] else None)
    return found, times


def main():
    reader, path, width, height, work = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    if reader == "ffmpeg":
        found, times = ffmpeg_read(path, width, height)
    elif reader == "gstreamer":
        found, times = gstreamer(path, width, height, work)
    elif reader == "mpv":
        found, times = mpv(path, width, height, work)
    elif reader == "vlc":
        found, times = vlc(path, width, height, work)
    elif reader == "opencv":
        found, times = opencv(path, width, height)
    else:
        sys.exit(2)
    print(" ".join(str(n) for n in found))
    print(" ".join("-" if t is None else repr(t) for t in times))


if __name__ == "__main__":
    main()
