"""Size, PSNR and SSIM of this library's MJPG beside FFmpeg's mjpeg encoder,
on bench/compare's test frames, and crops of a picture of text and gradients
to look at.

  quality.py --build build/release [--sizes 1280x720,1920x1080] [--out DIR]

For each size: this library at its default (record_frames, MJPG), FFmpeg's
mjpeg at -q:v 2, 3 and 4 (yuvj420p), and libjpeg's own tables at quality 85
with its standard Huffman tables (OpenCV's imencode, which is what this
library wrote before its tables changed), each over the first 25 frames.
PSNR and SSIM are FFmpeg's psnr and ssim filters on planar RGB against the
source. Then a 1280x720 picture of text and gradients goes through the same
three; PNG crops of each (3x, nearest neighbour) land in DIR.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
FRAMES = 25


def run(cmd):
    p = subprocess.run(cmd, capture_output=True, text=True)
    if p.returncode != 0:
        sys.exit(f"{cmd[0]} failed: {p.stderr[-500:]}")
    return p


def quality(inputs, source, width, height):
    """(PSNR, SSIM) of the pictures that `inputs` (ffmpeg input arguments) give against raw top-down BGR."""
    graph = "[0:v]format=gbrp,split[a][c];[1:v]format=gbrp,split[b][d];[a][b]psnr;[c][d]ssim"
    cmd = ["ffmpeg", "-hide_banner", "-nostdin", "-nostats"] + inputs + [
        "-f", "rawvideo", "-pix_fmt", "bgr24", "-s", f"{width}x{height}", "-i", source,
        "-lavfi", graph, "-frames:v", str(FRAMES), "-f", "null", "-"]
    err = run(cmd).stderr
    p = re.findall(r"PSNR r:\S+ g:\S+ b:\S+ average:(\S+)", err)
    s = re.findall(r"SSIM R:.* All:(\S+)", err)
    return float(p[-1]), float(s[-1])


def ours(build, bottom, width, height, frames, out):
    run([os.path.join(build, "bench", "compare", "record_frames"), "--mode", "avi", "--input", bottom, "--width",
         str(width), "--height", str(height), "--frames", str(frames), "--output", out, "--codec", "MJPG"])
    return out


def ffmpeg(top, width, height, frames, q, out):
    run(["ffmpeg", "-hide_banner", "-nostdin", "-y", "-f", "rawvideo", "-pix_fmt", "bgr24", "-s", f"{width}x{height}",
         "-i", top, "-frames:v", str(frames), "-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-q:v", str(q), out])
    return out


def libjpeg85(top, width, height, frames, folder):
    """Each frame as a JPEG of libjpeg's quality 85, 4:2:0, standard Huffman tables; returns the bytes in all."""
    raw = np.fromfile(top, np.uint8, count=frames * width * height * 3).reshape(frames, height, width, 3)
    total = 0
    for i, frame in enumerate(raw):
        ok, jpeg = cv2.imencode(".jpg", frame, [cv2.IMWRITE_JPEG_QUALITY, 85])
        jpeg.tofile(os.path.join(folder, f"before-{i:03d}.jpg"))
        total += len(jpeg)
    return total


def chunk_bytes(path):
    out = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=size", "-of", "csv=p=0",
               path]).stdout
    return sum(int(x) for x in out.split() if x.strip().isdigit())


def text_and_gradients(width, height):
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    img = np.zeros((height, width, 3), np.float32)
    img[..., 0] = 40 + 180 * x / width
    img[..., 1] = 60 + 120 * y / height
    img[..., 2] = 128 + 60 * np.sin(x / 97.0) * np.cos(y / 71.0)
    img = img.clip(0, 255).astype(np.uint8)
    img[40:360, 40:620] = (255, 255, 255)
    img[380:680, 40:620] = (40, 30, 30)
    lines = ["The quick brown fox jumps over", "the lazy dog. 0123456789 (){}[]", "MJPG: text, edges, thin lines",
             "int main() { return 0; }"]
    for i, line in enumerate(lines):
        cv2.putText(img, line, (50, 80 + 36 * i), cv2.FONT_HERSHEY_SIMPLEX, 0.8, (0, 0, 0), 1, cv2.LINE_AA)
        cv2.putText(img, line, (50, 250 + 24 * i), cv2.FONT_HERSHEY_PLAIN, 1.0, (20, 20, 200), 1, cv2.LINE_AA)
        cv2.putText(img, line, (50, 420 + 36 * i), cv2.FONT_HERSHEY_SIMPLEX, 0.8, (240, 240, 240), 1, cv2.LINE_AA)
    return img


def decode_first(path):
    cap = cv2.VideoCapture(path)
    ok, frame = cap.read()
    if not ok:
        sys.exit(f"cannot decode {path}")
    return frame


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--sizes", default="1280x720,1920x1080")
    ap.add_argument("--out", default="/tmp/mjpg-look")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    print("| Size | Contender | Setting | KB/frame | PSNR dB | SSIM |")
    print("|---|---|---|---:|---:|---:|")
    with tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as work:
        for size in args.sizes.split(","):
            width, height = (int(v) for v in size.split("x"))
            top, bottom = os.path.join(work, "top.bgr"), os.path.join(work, "bottom.bgr")
            run([sys.executable, os.path.join(HERE, "..", "compare", "gen_frames.py"), "--width", str(width),
                 "--height", str(height), "--count", str(FRAMES), "--top-down", top, "--bottom-up", bottom])
            path = ours(args.build, bottom, width, height, FRAMES, os.path.join(work, "ours.avi"))
            p, s = quality(["-i", path], top, width, height)
            print(f"| {size} | this library | quality 85 (default) | {chunk_bytes(path) / FRAMES / 1000:.1f} | "
                  f"{p:.2f} | {s:.4f} |")
            total = libjpeg85(top, width, height, FRAMES, work)
            p, s = quality(["-framerate", "25", "-i", os.path.join(work, "before-%03d.jpg")], top, width, height)
            print(f"| {size} | libjpeg's tables (before) | quality 85, standard Huffman | {total / FRAMES / 1000:.1f} | "
                  f"{p:.2f} | {s:.4f} |")
            for q in (2, 3, 4):
                path = ffmpeg(top, width, height, FRAMES, q, os.path.join(work, "ffmpeg.avi"))
                p, s = quality(["-i", path], top, width, height)
                print(f"| {size} | FFmpeg mjpeg | -q:v {q}, yuvj420p | {chunk_bytes(path) / FRAMES / 1000:.1f} | "
                      f"{p:.2f} | {s:.4f} |")

        width, height = 1280, 720
        img = text_and_gradients(width, height)
        top, bottom = os.path.join(work, "look-top.bgr"), os.path.join(work, "look-bottom.bgr")
        img.tofile(top)
        img[::-1].copy().tofile(bottom)
        pictures = {"source": img}
        pictures["ours"] = decode_first(ours(args.build, bottom, width, height, 1, os.path.join(work, "look.avi")))
        ok, jpeg = cv2.imencode(".jpg", img, [cv2.IMWRITE_JPEG_QUALITY, 85])
        pictures["before"] = cv2.imdecode(jpeg, cv2.IMREAD_COLOR)
        pictures["ffmpeg-q3"] = decode_first(ffmpeg(top, width, height, 1, 3, os.path.join(work, "look-ff.avi")))
        crops = {"text": (60, 50, 300, 160), "text-dark": (400, 50, 300, 120), "gradient": (100, 700, 300, 200)}
        for name, picture in pictures.items():
            for crop, (cy, cx, cw, ch) in crops.items():
                part = picture[cy:cy + ch, cx:cx + cw]
                big = cv2.resize(part, (cw * 3, ch * 3), interpolation=cv2.INTER_NEAREST)
                cv2.imwrite(os.path.join(args.out, f"{crop}-{name}.png"), big)
            if name != "source":
                psnr = cv2.PSNR(picture, img)
                print(f"text and gradients picture, {name}: PSNR {psnr:.2f} dB", file=sys.stderr)
    print(f"crops in {args.out}", file=sys.stderr)


if __name__ == "__main__":
    main()
