"""Test frames for bench/compare/run: a natural-looking moving picture
(gradients, soft shapes, light lines, fine noise), written as raw 24-bit BGR
twice: top-down rows (FFmpeg's and OpenCV's bgr24) and bottom-up rows (the
recorder's DIBs). Both files hold the same pictures."""

import argparse

import numpy as np


def picture(width, height, n, rng):
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    b = 60 + 120.0 * x / width
    g = 70 + 110.0 * y / height
    r = 100 + 40.0 * np.sin((x + 2 * n) * 0.05) * np.cos(y * 0.04)

    def inside(d):
        return np.clip(0.5 + d / 3.0, 0.0, 1.0)

    def mix(a, c, w):
        return a + (c - a) * w

    bx0, by0 = width / 8.0 + 3 * n, height / 6.0
    bx1, by1 = bx0 + width / 4.0, by0 + height / 4.0
    box = inside(np.minimum(np.minimum(x - bx0, bx1 - x), np.minimum(y - by0, by1 - y)))
    b, g, r = mix(b, 70, box), mix(g, 90, box), mix(r, 170, box)
    cx, cy, rad = width * (0.3 + 0.01 * n), height * 0.55, height * 0.22
    disc = inside(rad - np.hypot(x - cx, y - cy))
    b, g, r = mix(b, 170, disc), mix(g, 160 - 0.3 * (y - cy), disc), mix(r, 80, disc)
    lines = (((y.astype(np.int32) + n) % 37) == 0) & ((x.astype(np.int32) % 50) < 40)
    b, g, r = b + 40 * lines, g + 40 * lines, r + 40 * lines
    jitter = rng.integers(-2, 3, size=(height, width)).astype(np.float32)
    out = np.stack([b + jitter, g + jitter, r + jitter], axis=-1)
    return np.clip(out, 0, 255).astype(np.uint8)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--width", type=int, required=True)
    ap.add_argument("--height", type=int, required=True)
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--top-down", required=True)
    ap.add_argument("--bottom-up", required=True)
    args = ap.parse_args()
    rng = np.random.default_rng(12345)
    with open(args.top_down, "wb") as top, open(args.bottom_up, "wb") as bottom:
        for n in range(args.count):
            frame = picture(args.width, args.height, n, rng)
            top.write(frame.tobytes())
            bottom.write(frame[::-1].tobytes())


if __name__ == "__main__":
    main()
