"""The comparison behind bench/compare/run: this library beside FFmpeg's
command line and OpenCV's VideoWriter on the same work, the same machine and
in the same run. Prints a Markdown table of medians and ratios, and writes it
to RESULTS/compare.md with a plot in RESULTS/compare.png.

Every contender does the whole job as its users would: read frames from a raw
file (looped), encode, write an AVI file into the work folder (a tmpfs by
default, so that the disk's speed does not hide the programs' own costs).
With --disk DIR the uncompressed and screen sections write into a new folder
in DIR instead (a real file system), and the screen is recorded for longer, so
that uncompressed recordings roll over at the recorder's default limit
(1850 MiB) as a user's do. Each measurement is repeated --runs times, the
contenders taking turns within every round; the table gives medians.

  fps       frames per second of wall time of the job (FFmpeg: its -benchmark
            rtime; the others: from opening the writer to the completed file)
  CPU       processor time (user + system, all threads) of the same span;
            for the screen: of the whole recording process (wait4)
  PSNR      of the decoded frames against the source, in RGB (FFmpeg's psnr
            filter on planar RGB, the average of R, G and B)
  SSIM      the same frames through FFmpeg's ssim filter on planar RGB (its
            "All" figure: the mean of R, G and B), in the same pass
  gaps      screen recordings: the longest distance between two pictures in
            the files, in frame intervals (1 = none missing; rollover files
            read as one time line), and, for this library, the longest
            wall-clock time between two pictures reaching the file, from the
            write reports of the recording process itself
"""

import argparse
import datetime
import json
import os
import platform
import re
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
FPS = 25


class Unavailable(Exception):
    pass


def log(message):
    print(message, file=sys.stderr, flush=True)


# ---- running things ---------------------------------------------------------


def run(cmd, timeout=600, env=None):
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env)
    return proc.returncode, proc.stdout, proc.stderr


def run_json(cmd, timeout=600):
    """Runs a driver that prints one JSON line; status 3 means unavailable."""
    rc, out, err = run(cmd, timeout)
    lines = [line for line in out.splitlines() if line.startswith("{")]
    result = json.loads(lines[-1]) if lines else {}
    if rc == 3 or "unavailable" in result:
        raise Unavailable(result.get("unavailable", "unavailable"))
    if rc != 0 or not lines:
        raise RuntimeError(f"{os.path.basename(cmd[0])} failed ({rc}): {err.strip()[-400:]}")
    return result


def run_rusage(cmd, timeout=600):
    """Runs cmd and returns (status, stdout, stderr, processor seconds of the child)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(cmd, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        while True:
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid != 0:
                break
            if time.monotonic() > deadline:
                proc.kill()
                pid, status, usage = os.wait4(proc.pid, 0)
                break
            time.sleep(0.02)
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return (proc.returncode, out.read().decode(errors="replace"), err.read().decode(errors="replace"),
                usage.ru_utime + usage.ru_stime)


def ffmpeg_bench(args, timeout=600):
    """Runs ffmpeg with -benchmark; returns wall (rtime) and CPU (utime + stime) seconds."""
    cmd = ["ffmpeg", "-hide_banner", "-nostdin", "-nostats", "-y", "-benchmark"] + args
    rc, _, err = run(cmd, timeout)
    m = re.search(r"bench: utime=([\d.]+)s stime=([\d.]+)s rtime=([\d.]+)s", err)
    if rc != 0 or not m:
        raise RuntimeError(f"ffmpeg failed ({rc}): {err.strip()[-400:]}")
    return {"wall_s": float(m.group(3)), "cpu_s": float(m.group(1)) + float(m.group(2))}


def raw_input_args(path, width, height, frames):
    return ["-stream_loop", "-1", "-f", "rawvideo", "-pix_fmt", "bgr24", "-s", f"{width}x{height}", "-r", str(FPS),
            "-i", path, "-frames:v", str(frames)]


def probe(path):
    rc, out, _ = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                      "stream=codec_name,pix_fmt,width,height,nb_frames", "-of", "json", path])
    streams = json.loads(out).get("streams", []) if rc == 0 else []
    return streams[0] if streams else {}


def pictures(path):
    """Real pictures in a file: its packets of a size above 0 (empty samples repeat the previous one)."""
    rc, out, _ = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=size",
                      "-of", "csv=p=0", path])
    return sum(1 for line in out.split() if line.strip().isdigit() and int(line) > 0) if rc == 0 else 0


def quality(path, source, width, height, frames):
    """(PSNR, SSIM) in RGB of the first frames of path against the top-down source (looped), in one pass.

    The pictures are compared in the order shown, whatever their times: a stream with B-frames in AVI is
    shown from its reorder depth on (2 frames late), FFmpeg's own files as ours."""
    graph = ("[0:v]setpts=N/FRAME_RATE/TB,format=gbrp,split[a][c];[1:v]setpts=N/FRAME_RATE/TB,format=gbrp,split[b][d];"
             "[a][b]psnr;[c][d]ssim")
    cmd = ["ffmpeg", "-hide_banner", "-nostdin", "-nostats", "-i", path] + raw_input_args(
        source, width, height, frames)[:-2] + ["-lavfi", graph, "-frames:v", str(frames), "-f", "null", "-"]
    rc, _, err = run(cmd)
    p = re.findall(r"PSNR r:\S+ g:\S+ b:\S+ average:(\S+)", err)
    q = re.findall(r"SSIM R:.* All:(\S+)", err)
    if rc != 0 or not p or not q:
        raise RuntimeError(f"psnr/ssim failed: {err.strip()[-300:]}")
    return (float("inf") if p[-1] == "inf" else float(p[-1])), float(q[-1])


def packet_positions(paths):
    """Time-line positions of the real pictures (packets above 0 bytes) of a chain of files, in order."""
    positions = []
    for path in paths:
        rc, out, _ = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "packet=pts,dts,size", "-of", "csv=p=0", path])
        if rc != 0:
            raise RuntimeError(f"ffprobe cannot read {path}")
        for line in out.split():
            fields = [f.strip() for f in line.split(",")]
            if len(fields) != 3 or not fields[2].isdigit() or int(fields[2]) == 0:
                continue
            # H.264 packets in AVI may carry no pts: the dts is then the position.
            at = fields[0] if fields[0].lstrip("-").isdigit() else fields[1]
            if at.lstrip("-").isdigit():
                positions.append(int(at))
    return positions


def distinct(paths):
    """Pictures that differ from the one before them when decoded (FFmpeg's mpdecimate keeps those), over
    a chain of files: a repeat of an unchanged grab, or a frame FFmpeg duplicated, is not counted."""
    count = 0
    for path in paths:
        rc, out, err = run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-vf", "mpdecimate", "-f", "framemd5",
                            "-"], timeout=600)
        if rc != 0:
            raise RuntimeError(f"ffmpeg cannot decode {path}: {err.strip()[-200:]}")
        count += sum(1 for line in out.splitlines() if line and not line.startswith("#"))
    return count


def longest_gap(positions):
    """The longest distance between two consecutive pictures, in positions (1: none missing)."""
    return max((b - a for a, b in zip(positions, positions[1:])), default=None)


def remove(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


# ---- the measured table -----------------------------------------------------


class Row:
    """One contender on one piece of work: its runs and what was learned about its output."""

    def __init__(self, section, size, who, setting, ours=False, note=""):
        self.section, self.size, self.who, self.setting, self.ours, self.note = section, size, who, setting, ours, note
        self.runs = []
        self.psnr = None
        self.ssim = None
        self.pictures = None
        self.unavailable = None
        self.extra = {}

    def median(self, key):
        values = [r[key] for r in self.runs if key in r]
        return statistics.median(values) if values else None

    @property
    def fps(self):
        walls = [r["frames"] / r["wall_s"] for r in self.runs if r.get("wall_s")]
        return statistics.median(walls) if walls else None

    @property
    def cpu_ms_per_frame(self):
        values = [1000.0 * r["cpu_s"] / r["frames"] for r in self.runs if r.get("frames")]
        return statistics.median(values) if values else None

    @property
    def kb_per_frame(self):
        values = [r["bytes"] / r["frames"] / 1000.0 for r in self.runs if r.get("frames") and r.get("bytes")]
        return statistics.median(values) if values else None


def measure(row, fn):
    """Runs one measurement for row, keeping a failure or unavailability as the row's note."""
    if row.unavailable:
        return
    try:
        row.runs.append(fn())
    except Unavailable as e:
        row.unavailable = f"unavailable: {e}"
    except (RuntimeError, subprocess.TimeoutExpired) as e:
        row.unavailable = f"failed: {e}"
        log(f"  {row.who} {row.setting}: {row.unavailable}")


# ---- the work ---------------------------------------------------------------


class Bench:
    def __init__(self, args):
        self.args = args
        self.bin = os.path.join(os.path.abspath(args.build), "bench", "compare")
        self.work = args.work
        self.dest = args.work  # where the outputs go: the work folder, or the disk folder in its sections
        self.rows = []
        self.calibration = []  # (size, who, setting, psnr, kb/frame, chosen)
        self.sources = {}
        self.facts = []
        self.requests = []  # (who, requests per picture, round trips per picture, connections, pictures)
        self.animate = None

    def tool(self, name):
        return os.path.join(self.bin, name)

    def out(self, name):
        return os.path.join(self.work, name)

    def dest_out(self, name):
        return os.path.join(self.dest, name)

    def on_disk(self, fn):
        """Runs a section with its outputs in the disk folder, when there is one."""
        self.dest = self.args.disk_work or self.work
        try:
            fn()
        finally:
            self.dest = self.work

    def add(self, *a, **k):
        row = Row(*a, **k)
        self.rows.append(row)
        return row

    # -- frames --

    def frames(self, width, height):
        key = (width, height)
        if key not in self.sources:
            top, bottom = self.out(f"frames-{width}x{height}-top.bgr"), self.out(f"frames-{width}x{height}-bottom.bgr")
            log(f"generating {self.args.unique} frames of {width}x{height}")
            subprocess.run([sys.executable, os.path.join(HERE, "gen_frames.py"), "--width", str(width), "--height",
                            str(height), "--count", str(self.args.unique), "--top-down", top, "--bottom-up", bottom],
                           check=True)
            self.sources[key] = (top, bottom)
        return self.sources[key]

    # -- contenders on host frames --

    def ours(self, bottom, width, height, frames, codec, extra=()):
        out = self.dest_out("ours.avi")
        remove(out)
        r = run_json([self.tool("record_frames"), "--mode", "avi", "--input", bottom, "--width", str(width),
                      "--height", str(height), "--frames", str(frames), "--output", out, "--codec", codec,
                      *extra])
        return r, out

    def bound(self, bottom, width, height, frames):
        out = self.dest_out("bound.raw")
        remove(out)
        r = run_json([self.tool("record_frames"), "--mode", "bound", "--input", bottom, "--width", str(width),
                      "--height", str(height), "--frames", str(frames), "--output", out])
        remove(out)
        return r

    def ffmpeg(self, top, width, height, frames, codec_args, name="ffmpeg.avi", pre=()):
        out = self.dest_out(name)
        remove(out)
        r = ffmpeg_bench(list(pre) + raw_input_args(top, width, height, frames) + codec_args + [out])
        r.update(frames=frames, bytes=os.path.getsize(out))
        return r, out

    def opencv(self, top, width, height, frames, backend, fourcc, quality=None, name="opencv.avi"):
        out = self.dest_out(name)
        remove(out)
        cmd = [sys.executable, os.path.join(HERE, "opencv_write.py"), "--backend", backend, "--fourcc", fourcc,
               "--input", top, "--width", str(width), "--height", str(height), "--frames", str(frames), "--output",
               out]
        if quality is not None:
            cmd += ["--quality", str(quality)]
        return run_json(cmd), out

    def check_first(self, row, out, frames, codec=None, pix_fmt=None):
        """On a row's first run: the output holds what it should, as FFmpeg's reader sees it."""
        if row.runs:
            return
        info = probe(out)
        problems = []
        if str(info.get("nb_frames")) != str(frames):
            problems.append(f"{info.get('nb_frames')} of {frames} frames")
        if codec and info.get("codec_name") != codec:
            problems.append(f"codec {info.get('codec_name')}")
        if pix_fmt and info.get("pix_fmt") != pix_fmt:
            problems.append(f"pixels {info.get('pix_fmt')}")
        row.extra["probe"] = info
        if problems:
            row.note = (row.note + "; " if row.note else "") + "output: " + ", ".join(problems)

    # -- sections --

    def uncompressed(self):
        self.on_disk(self.uncompressed_rows)

    def uncompressed_rows(self):
        for width, height in self.args.sizes:
            size = f"{width}x{height}"
            top, bottom = self.frames(width, height)
            n = self.args.raw_frames
            log(f"uncompressed {size}: {n} frames x {self.args.runs} runs")
            rows = {
                "ours": self.add("Uncompressed", size, "this library", "DIB 24-bit", ours=True),
                "ffmpeg": self.add("Uncompressed", size, "FFmpeg", "-c:v rawvideo (bgr24)"),
                "opencv": self.add("Uncompressed", size, "OpenCV FFmpeg backend", "fourcc 0",
                                   note="writes raw yuv420p (I420), not 24-bit: half the bytes, chroma lost"),
                "bound": self.add("Uncompressed", size, "bound", "read + memcpy + write"),
            }
            for _ in range(self.args.runs):
                def checked(row, fn, codec, pix_fmt=None):
                    def go():
                        r, out = fn()
                        self.check_first(row, out, n, codec, pix_fmt)
                        remove(out)
                        return r
                    return go

                ours = checked(rows["ours"], lambda: self.ours(bottom, width, height, n, "DIB"), "rawvideo", "bgr24")
                ffmpeg = checked(rows["ffmpeg"], lambda: self.ffmpeg(
                    top, width, height, n, ["-c:v", "rawvideo", "-pix_fmt", "bgr24"]), "rawvideo", "bgr24")
                opencv = checked(rows["opencv"], lambda: self.opencv(top, width, height, n, "ffmpeg", "0"), "rawvideo")
                measure(rows["ours"], ours)
                measure(rows["ffmpeg"], ffmpeg)
                measure(rows["opencv"], opencv)
                measure(rows["bound"], lambda: self.bound(bottom, width, height, n))
        # OpenCV's 'DIB ' and its own writer were tried as well: neither writes uncompressed AVI.
        self.facts.append("OpenCV 4.6's VideoWriter has no 24-bit uncompressed AVI: fourcc 'DIB ' is refused by its "
                          "FFmpeg backend ('tag not found') and its own writer (CAP_OPENCV_MJPEG) writes only MJPG; "
                          "fourcc 0 gives raw yuv420p (I420).")

    def match(self, label, size, candidates, encode, target, top, width, height, frames):
        """Among candidates (ordered by rising quality), the one whose PSNR is nearest target."""
        seen = {}

        def at(i):
            if i not in seen:
                r, out = encode(candidates[i])
                p, q = quality(out, top, width, height, frames)
                seen[i] = (p, r["bytes"] / frames / 1000.0, q)
                remove(out)
            return seen[i][0]

        lo, hi = 0, len(candidates) - 1
        if at(hi) <= target:
            lo = hi
        elif at(lo) >= target:
            hi = lo
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if at(mid) < target:
                lo = mid
            else:
                hi = mid
        best = min({lo, hi}, key=lambda i: abs(at(i) - target))
        for i in sorted(seen):
            self.calibration.append((size, label, candidates[i], seen[i][0], seen[i][2], seen[i][1], i == best))
        return candidates[best], seen[best][0], seen[best][2]

    def calibrate_mjpg(self, size, top, bottom, width, height):
        """Ours at its default (JPEG quality 85, 4:2:0); the others' settings of the nearest PSNR."""
        n = self.args.calibration_frames
        r, out = self.ours(bottom, width, height, n, "MJPG")
        target, target_ssim = quality(out, top, width, height, n)
        remove(out)
        self.calibration.append((size, "this library", "JPEG quality 85, 4:2:0", target, target_ssim,
                                 r["bytes"] / n / 1000.0, True))
        q_ffmpeg, p_ffmpeg, s_ffmpeg = self.match(
            "FFmpeg mjpeg", size, list(range(12, 1, -1)),
            lambda q: self.ffmpeg(top, width, height, n, ["-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-q:v", str(q)]),
            target, top, width, height, n)
        q_opencv, p_opencv, s_opencv = None, None, None
        try:
            q_opencv, p_opencv, s_opencv = self.match(
                "OpenCV own MJPEG", size, list(range(1, 101)),
                lambda q: self.opencv(top, width, height, n, "mjpeg", "MJPG", q), target, top, width, height, n)
        except (Unavailable, RuntimeError) as e:
            log(f"  OpenCV's MJPEG writer: {e}")
        p_opencv_ff, s_opencv_ff = None, None
        try:
            r, out = self.opencv(top, width, height, n, "ffmpeg", "MJPG")
            p_opencv_ff, s_opencv_ff = quality(out, top, width, height, n)
            self.calibration.append((size, "OpenCV FFmpeg backend", "fixed (no quality setting)", p_opencv_ff,
                                     s_opencv_ff, r["bytes"] / n / 1000.0, True))
            remove(out)
        except (Unavailable, RuntimeError) as e:
            log(f"  OpenCV's FFmpeg backend: {e}")
        return ((target, target_ssim), (q_ffmpeg, p_ffmpeg, s_ffmpeg), (q_opencv, p_opencv, s_opencv),
                (p_opencv_ff, s_opencv_ff))

    def mjpg(self):
        for width, height in self.args.sizes:
            size = f"{width}x{height}"
            top, bottom = self.frames(width, height)
            n = self.args.frames
            log(f"MJPG {size}: matching quality, then {n} frames x {self.args.runs} runs")
            (target, ts), (qf, pf, sf), (qo, po, so), (pof, sof) = self.calibrate_mjpg(size, top, bottom, width,
                                                                                       height)
            rows = {
                "ours": self.add("MJPG", size, "this library", "JPEG quality 85, 4:2:0", ours=True),
                "ours_ahead": self.add("MJPG", size, "this library, host reading ahead",
                                       "same; the host reads the next frame on a second thread", ours=True,
                                       note="not judged: shows what a host gains by overlapping its own input"),
                "ffmpeg": self.add("MJPG", size, "FFmpeg", f"mjpeg -q:v {qf}, yuvj420p"),
                "ffmpeg1": self.add("MJPG", size, "FFmpeg, one thread", f"same, -threads 1 -filter_threads 1"),
                "opencv": self.add("MJPG", size, "OpenCV own MJPEG", f"quality {qo}"),
                "opencv_ff": self.add("MJPG", size, "OpenCV FFmpeg backend", "MJPG, fixed quality"),
            }
            rows["ours"].psnr, rows["ffmpeg"].psnr, rows["opencv"].psnr, rows["opencv_ff"].psnr = target, pf, po, pof
            rows["ours_ahead"].psnr = target
            rows["ffmpeg1"].psnr = pf
            rows["ours"].ssim, rows["ffmpeg"].ssim, rows["opencv"].ssim, rows["opencv_ff"].ssim = ts, sf, so, sof
            rows["ours_ahead"].ssim, rows["ffmpeg1"].ssim = ts, sf
            if qo is None:
                rows["opencv"].unavailable = "unavailable: the writer does not open"
            if pof is None:
                rows["opencv_ff"].unavailable = "unavailable: the writer does not open"

            def once(fn):
                def go():
                    r, out = fn()
                    remove(out)
                    return r
                return go

            for _ in range(self.args.runs):
                measure(rows["ours"], once(lambda: self.ours(bottom, width, height, n, "MJPG")))
                measure(rows["ours_ahead"], once(lambda: self.ours(bottom, width, height, n, "MJPG",
                                                                  ["--read-ahead", "1"])))
                measure(rows["ffmpeg"], once(lambda: self.ffmpeg(
                    top, width, height, n, ["-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-q:v", str(qf)])))
                measure(rows["ffmpeg1"], once(lambda: self.ffmpeg(
                    top, width, height, n, ["-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-q:v", str(qf), "-threads", "1"],
                    pre=["-filter_threads", "1"])))
                measure(rows["opencv"], once(lambda: self.opencv(top, width, height, n, "mjpeg", "MJPG", qo)))
                measure(rows["opencv_ff"], once(lambda: self.opencv(top, width, height, n, "ffmpeg", "MJPG")))

    def h264(self):
        # FFmpeg's zero-latency encoding, as this library's --tune zerolatency;
        # and FFmpeg's own defaults for the same preset and CRF.
        x264 = ["-preset", "veryfast", "-tune", "zerolatency", "-bf", "0", "-x264-params", "repeat-headers=1"]
        defaults = ["-preset", "veryfast"]
        modes = [
            ("H.264", "H264", "veryfast, CRF 23, 4:2:0", ["-c:v", "libx264", "-crf", "23", "-pix_fmt", "yuv420p"]),
            ("H.264 lossless RGB", "H264RGB", "veryfast, QP 0, RGB", ["-c:v", "libx264rgb", "-qp", "0", "-pix_fmt",
                                                                      "bgr24"]),
        ]
        for section, codec, setting, ffargs in modes:
            for width, height in self.args.sizes:
                size = f"{width}x{height}"
                top, bottom = self.frames(width, height)
                n = self.args.h264_frames
                log(f"{section} {size}: {n} frames x {self.args.runs} runs")
                encoder = "libx264rgb" if codec == "H264RGB" else "libx264"
                contenders = [
                    (self.add(section, size, "this library", setting + ", threads auto", ours=True), ["--tune", "0"],
                     None),
                    (self.add(section, size, "this library, zerolatency", setting + ", threads auto", ours=True),
                     ["--tune", "1"], None),
                    (self.add(section, size, "FFmpeg", f"{encoder} {setting}, zerolatency, threads auto"), None,
                     x264 + ffargs),
                    (self.add(section, size, "FFmpeg libx264 defaults", f"{encoder} {setting}, FFmpeg's defaults"),
                     None, defaults + ffargs),
                ]
                for i in range(self.args.runs):
                    for row, ours_args, ff_args in contenders:
                        def go(row=row, ours_args=ours_args, ff_args=ff_args):
                            if ours_args is not None:
                                r, out = self.ours(bottom, width, height, n, codec, ours_args)
                            else:
                                r, out = self.ffmpeg(top, width, height, n, ff_args)
                            if i == 0:
                                row.psnr, row.ssim = quality(out, top, width, height, n)
                            remove(out)
                            return r

                        measure(row, go)

    # -- the screen --

    def start_xvfb(self):
        if shutil.which("Xvfb") is None:
            raise Unavailable("Xvfb is not installed")
        r, w = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                                 "-noreset"], pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        os.close(w)
        text = b""
        deadline = time.monotonic() + 15
        while not text.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([r], [], [], 0.5)
            if ready:
                chunk = os.read(r, 64)
                if not chunk:
                    break
                text += chunk
        os.close(r)
        if not text.strip().isdigit():
            xvfb.kill()
            xvfb.wait()
            raise Unavailable("Xvfb did not start")
        return xvfb, ":" + text.decode().strip()

    def screen(self):
        self.on_disk(self.screen_section)

    def screen_section(self):
        seconds = self.args.screen_seconds
        rows = {
            ("DIB", "ours"): self.add("Screen", "1920x1080", "this library", "uncompressed 24-bit", ours=True),
            ("DIB", "ffmpeg"): self.add("Screen", "1920x1080", "FFmpeg x11grab", "-c:v rawvideo -pix_fmt bgr24"),
            ("MJPG", "ours"): self.add("Screen", "1920x1080", "this library", "MJPG JPEG quality 85", ours=True),
            ("MJPG", "ffmpeg"): self.add("Screen", "1920x1080", "FFmpeg x11grab", "mjpeg"),
        }
        for row in rows.values():
            row.extra["xserver"] = []
        try:
            xvfb, display = self.start_xvfb()
        except Unavailable as e:
            for row in rows.values():
                row.unavailable = f"unavailable: {e}"
            return
        try:
            self.screen_rows(rows, xvfb, display, seconds)
        except (RuntimeError, subprocess.TimeoutExpired) as e:
            for row in rows.values():
                if not row.runs:
                    row.unavailable = f"failed: {e}"
            log(f"  screen: {e}")
        finally:
            if self.animate is not None:
                self.animate.terminate()
                self.animate.wait()
            xvfb.terminate()
            xvfb.wait()

    def screen_rows(self, rows, xvfb, display, seconds):
        """Everything on the running server; an error here marks the rows without data as failed."""
        self.animate = subprocess.Popen([self.tool("animate"), display, "30"], stdout=subprocess.PIPE,
                                        stdin=subprocess.DEVNULL)
        if self.animate.stdout.readline().strip() != b"ready":
            raise RuntimeError("the animation did not start")
        log(f"screen {display}: matching MJPG quality on grabbed frames")
        # Frames of this screen for matching the quality: grabbed by FFmpeg, flipped for the recorder.
        top, bottom = self.out("screen-top.bgr"), self.out("screen-bottom.bgr")
        n = self.args.calibration_frames
        rc, _, err = run(["ffmpeg", "-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-f", "x11grab",
                          "-framerate", str(FPS), "-video_size", "1920x1080", "-draw_mouse", "0", "-i",
                          f"{display}.0+0,0", "-frames:v", str(n), "-f", "rawvideo", "-pix_fmt", "bgr24", top])
        if rc != 0:
            raise RuntimeError(f"x11grab failed: {err.strip()[-300:]}")
        flip(top, bottom, 1920, 1080)
        (target, ts), (qf, pf, sf) = self.calibrate_screen(top, bottom)
        rows[("MJPG", "ours")].psnr, rows[("MJPG", "ffmpeg")].psnr = target, pf
        rows[("MJPG", "ours")].ssim, rows[("MJPG", "ffmpeg")].ssim = ts, sf
        rows[("MJPG", "ffmpeg")].setting = f"mjpeg -q:v {qf}, yuvj420p"
        remove(top)
        remove(bottom)

        # Whether the library can grab at all here.
        probe_out = self.dest_out("probe.avi")
        try:
            run_json([self.tool("record_screen"), "--display", display, "--output", probe_out, "--milliseconds",
                      "200"])
        except (Unavailable, RuntimeError) as e:
            for key in (("DIB", "ours"), ("MJPG", "ours")):
                rows[key].unavailable = f"unavailable: {e}"
        remove(probe_out)

        self.count_requests(display)

        x0, t0 = proc_cpu(xvfb.pid), time.monotonic()
        time.sleep(2)
        baseline = (proc_cpu(xvfb.pid) - x0) / (time.monotonic() - t0)
        log(f"screen: {seconds} s recordings x {self.args.runs} runs")
        for _ in range(self.args.runs):
            for codec in ("DIB", "MJPG"):
                ffargs = (["-c:v", "rawvideo", "-pix_fmt", "bgr24"] if codec == "DIB" else
                          ["-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-q:v", str(qf)])
                out = self.dest_out("screen.avi")
                ours_cmd = [self.tool("record_screen"), "--display", display, "--output", out,
                            "--milliseconds", str(int(seconds * 1000)), "--codec", codec, "--max-mb",
                            str(self.args.max_mb)]
                # At the info level FFmpeg's last report says how many pictures it repeated and dropped.
                ff_cmd = ["ffmpeg", "-hide_banner", "-nostdin", "-nostats", "-loglevel", "info", "-y",
                          "-f", "x11grab", "-framerate", str(FPS), "-video_size", "1920x1080", "-draw_mouse",
                          "0", "-i", f"{display}.0+0,0", "-t", str(seconds), *ffargs, out]
                for who, cmd in (("ours", ours_cmd), ("ffmpeg", ff_cmd)):
                    row = rows[(codec, who)]
                    measure(row, lambda: self.record_screen(cmd, out, xvfb.pid, row, seconds))
        self.facts.append(f"X server alone (the animation at 30 fps, no recorder): "
                          f"{100 * baseline:.0f}% of a core.")

    def count_requests(self, display, seconds=3):
        """X requests and round trips per picture written, this library's and x11grab's, counted on the
        sockets by xcount (connection setup included), uncompressed at 25 fps."""
        for who in ("this library", "FFmpeg x11grab"):
            counter = subprocess.Popen([self.tool("xcount"), display], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       text=True)
            first = counter.stdout.readline().split()
            if len(first) != 2 or first[0] != "display":
                counter.kill()
                counter.wait()
                raise RuntimeError("xcount did not start")
            proxy, out = first[1], self.dest_out("count.avi")
            if who == "this library":
                cmd = [self.tool("record_screen"), "--display", proxy, "--output", out, "--milliseconds",
                       str(seconds * 1000)]
            else:
                cmd = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "x11grab",
                       "-framerate", str(FPS), "-video_size", "1920x1080", "-draw_mouse", "0", "-i",
                       f"{proxy}.0+0,0", "-t", str(seconds), "-c:v", "rawvideo", "-pix_fmt", "bgr24", out]
            rc, _, err = run(cmd, timeout=seconds + 60)
            rest, _ = counter.communicate("", timeout=30)
            lines = [line for line in rest.splitlines() if line.startswith("{")]
            if rc != 0 or not lines:
                remove(out)
                raise RuntimeError(f"counting {who}'s requests failed: {err.strip()[-300:]}")
            counts = json.loads(lines[-1])
            pictures = max(len(packet_positions([out])), 1)
            remove(out)
            self.requests.append((who, counts["requests"] / pictures, counts["round_trips"] / pictures,
                                  counts["connections"], pictures))

    # -- the screen at 60 fps, H.264 --

    def screen60(self):
        self.on_disk(self.screen60_section)

    def screen60_section(self):
        seconds = self.args.screen60_seconds
        rows = {
            "ours": self.add("Screen60", "1920x1080", "this library", "H.264 veryfast, CRF 23, 4:2:0", ours=True),
            "ffmpeg": self.add("Screen60", "1920x1080", "FFmpeg x11grab",
                               "-c:v libx264 -preset veryfast -crf 23 -pix_fmt yuv420p"),
        }
        for row in rows.values():
            row.extra["xserver"] = []
        try:
            xvfb, display = self.start_xvfb()
        except Unavailable as e:
            for row in rows.values():
                row.unavailable = f"unavailable: {e}"
            return
        animate = None
        try:
            animate = subprocess.Popen([self.tool("animate"), display, "60"], stdout=subprocess.PIPE,
                                       stdin=subprocess.DEVNULL)
            if animate.stdout.readline().strip() != b"ready":
                raise RuntimeError("the animation did not start")
            log(f"screen at 60 fps, H.264: {seconds} s recordings x {self.args.runs} runs")
            for _ in range(self.args.runs):
                for who in ("ours", "ffmpeg"):
                    out = self.dest_out("screen60.avi")
                    if who == "ours":
                        cmd = [self.tool("record_screen"), "--display", display, "--output", out, "--milliseconds",
                               str(int(seconds * 1000)), "--codec", "H264", "--fps", "60", "--crf", "23"]
                    else:
                        cmd = ["ffmpeg", "-hide_banner", "-nostdin", "-nostats", "-loglevel", "info", "-y",
                               "-f", "x11grab", "-framerate", "60", "-video_size", "1920x1080", "-draw_mouse", "0",
                               "-i", f"{display}.0+0,0", "-t", str(seconds), "-c:v", "libx264", "-preset",
                               "veryfast", "-crf", "23", "-pix_fmt", "yuv420p", out]
                    row = rows[who]
                    measure(row, lambda: self.record_screen(cmd, out, xvfb.pid, row, seconds,
                                                            inspect=lambda files: {"distinct": distinct(files)}))
        except (RuntimeError, subprocess.TimeoutExpired) as e:
            for row in rows.values():
                if not row.runs:
                    row.unavailable = f"failed: {e}"
            log(f"  screen60: {e}")
        finally:
            if animate is not None:
                animate.terminate()
                animate.wait()
            xvfb.terminate()
            xvfb.wait()

    def calibrate_screen(self, top, bottom):
        """Ours at its default on frames grabbed from the screen; FFmpeg's q of the nearest PSNR."""
        n = self.args.calibration_frames
        r, out = self.ours(bottom, 1920, 1080, n, "MJPG")
        target, target_ssim = quality(out, top, 1920, 1080, n)
        remove(out)
        self.calibration.append(("screen", "this library", "JPEG quality 85, 4:2:0", target, target_ssim,
                                 r["bytes"] / n / 1000.0, True))
        qf, pf, sf = self.match(
            "FFmpeg mjpeg", "screen", list(range(12, 1, -1)),
            lambda q: self.ffmpeg(top, 1920, 1080, n, ["-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-q:v", str(q)]),
            target, top, 1920, 1080, n)
        return (target, target_ssim), (qf, pf, sf)

    def record_screen(self, cmd, out, xvfb_pid, row, seconds, inspect=None):
        remove(out)
        x0, t0 = proc_cpu(xvfb_pid), time.monotonic()
        rc, stdout, err, cpu = run_rusage(cmd, timeout=seconds + 120)
        wall = time.monotonic() - t0
        xcpu = proc_cpu(xvfb_pid) - x0
        if rc == 3:
            raise Unavailable(stdout.strip() or "no display context")
        if rc != 0:
            raise RuntimeError(f"{os.path.basename(cmd[0])} failed ({rc}): {err.strip()[-300:]}")
        result = {}
        if row.ours:
            lines = [line for line in stdout.splitlines() if line.startswith("{")]
            if not lines:
                raise RuntimeError("record_screen printed no result")
            result = json.loads(lines[-1])
            files = [f for f in result["files"] if os.path.exists(f)]
        else:
            files = [out]
        looked = {}
        try:
            positions = packet_positions(files)
            size = sum(os.path.getsize(f) for f in files)
            if inspect is not None:
                looked = inspect(files)
        finally:
            for f in files:
                remove(f)
        count = len(positions)
        measured = {"frames": max(count, 1), "pictures": count, "wall_s": wall, "cpu_s": cpu, "bytes": size,
               "cpu_per_s": cpu / seconds, "files": len(files), "gap_positions": longest_gap(positions)}
        if row.ours:
            measured.update(gap_wall_s=result.get("longest_gap_s"), gap_at_s=result.get("longest_gap_at_s"),
                            rollover_gap_s=result.get("longest_rollover_gap_s"))
        else:
            dup, drop = re.findall(r"dup=(\d+)", err), re.findall(r"drop=(\d+)", err)
            measured.update(repeated=int(dup[-1]) if dup else 0, dropped=int(drop[-1]) if drop else 0)
        measured.update(looked)
        if positions:
            measured["missed"] = positions[-1] - positions[0] + 1 - len(positions)
        row.extra["xserver"].append(xcpu / wall)
        return measured

    # -- idle --

    def idle(self):
        ms = int(self.args.idle_seconds * 1000)
        states = [("paused", "set up, paused"), ("started", "started, no frame handed in")]
        rows = {s: self.add("Idle", "1920x1080", "this library", label, ours=True) for s, label in states}
        log(f"idle recorders: {self.args.idle_seconds} s x {self.args.runs} runs, side by side")
        procs = []
        for i in range(self.args.runs):
            for state, _ in states:
                out = self.out(f"idle-{state}-{i}.avi")
                cmd = [self.tool("record_frames"), "--mode", "idle", "--state", state, "--milliseconds", str(ms),
                       "--width", "1920", "--height", "1080", "--output", out]
                procs.append((state, out, subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                                           text=True)))
        for state, out, proc in procs:
            stdout, stderr = proc.communicate(timeout=ms / 1000 + 60)
            remove(out)
            if proc.returncode != 0:
                rows[state].unavailable = f"failed: {stderr.strip()[-300:]}"
                continue
            r = json.loads(stdout.strip().splitlines()[-1])
            rows[state].runs.append({"cpu_per_s": r["cpu_s"] / r["wall_s"], "wall_s": r["wall_s"]})


def proc_cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def flip(top, bottom, width, height):
    import numpy as np

    frames = np.fromfile(top, dtype=np.uint8).reshape(-1, height, width, 3)
    frames[:, ::-1].tofile(bottom)


# ---- the report -------------------------------------------------------------


def fmt(value, digits=1, unit=""):
    if value is None:
        return "–"
    if value == float("inf"):
        return "∞ (lossless)"
    return f"{value:.{digits}f}{unit}"


def ratio_text(value):
    return "–" if value is None else f"{value:.2f}×"


def cpu_list(cores):
    """CPUs as taskset writes them: 8-11, or 8,9,12."""
    spans, start = [], None
    for i, c in enumerate(cores):
        if start is None:
            start = c
        if i + 1 == len(cores) or cores[i + 1] != c + 1:
            spans.append(f"{start}-{c}" if c > start + 1 else (f"{start},{c}" if c > start else f"{start}"))
            start = None
    return ",".join(spans)


def longest(row, key):
    values = [r[key] for r in row.runs if r.get(key) is not None]
    return max(values) if values else None


def gap_text(row):
    """The longest gap of a screen row over its runs: in intervals from the files, and for ours in wall time."""
    positions = longest(row, "gap_positions")
    text = "–" if positions is None else f"{positions}"
    wall, rollover = longest(row, "gap_wall_s"), longest(row, "rollover_gap_s")
    if wall is not None:
        worst = max((r for r in row.runs if r.get("gap_wall_s") is not None), key=lambda r: r["gap_wall_s"])
        text += f"; {1000 * wall:.0f} ms"
        if worst.get("gap_at_s") is not None:
            text += f" at {worst['gap_at_s']:.1f} s"
        if rollover:
            text += f" ({1000 * rollover:.0f} ms)"
    return text


def report(bench, args, elapsed):
    rows = bench.rows
    ours_of = {}
    for row in rows:
        if row.ours and row.section != "Screen":
            ours_of.setdefault((row.section, row.size), row)  # the first: the plain host
    lines = []
    add = lines.append
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    ff_version = run(["ffmpeg", "-version"])[1].split("\n")[0].split(" ")[2]
    import cv2

    add("# This library beside FFmpeg and OpenCV")
    add("")
    cores = sorted(os.sched_getaffinity(0))
    pinned = (f"the whole run pinned to {len(cores)} of the {os.cpu_count()} cores (CPUs {cpu_list(cores)})"
              if len(cores) < os.cpu_count() else f"{os.cpu_count()} cores")
    disk = (f"; uncompressed and screen outputs on {args.disk_kind}" if args.disk_work else "")
    add(f"{datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}, {cpu}, {pinned}, "
        f"Linux {platform.release()}; FFmpeg {ff_version}, OpenCV {cv2.__version__}; "
        f"medians of {args.runs} runs; work folder {args.work_kind}{disk}; {elapsed / 60:.1f} minutes.")
    if args.commit:
        add("")
        add(f"Measured: {args.commit}.")
    add("")
    add(f"Host frames: {args.unique} distinct natural-looking pictures (gradients, soft shapes, lines, fine noise), "
        f"looped; uncompressed {args.raw_frames} frames, MJPG {args.frames}, H.264 {args.h264_frames}. "
        "Every contender reads the frames from a raw file and writes a complete AVI file. "
        "fps: frames per second of wall time; CPU: user + system time of all threads per frame. "
        "Ratios are ours ÷ theirs for fps (above 1: we are faster) and theirs ÷ ours for CPU "
        "(above 1: we use less).")
    add("")
    add("| Work | Size | Contender | Setting | fps | CPU ms/frame | KB/frame | PSNR dB | SSIM | fps ratio "
        "| CPU ratio | Note |")
    add("|---|---|---|---|---:|---:|---:|---:|---:|---:|---:|---|")
    for row in rows:
        if row.section in ("Screen", "Screen60", "Idle"):
            continue
        ours = ours_of.get((row.section, row.size))
        fps_ratio = cpu_ratio = None
        if not row.ours and ours is not None and row.fps and ours.fps:
            fps_ratio = ours.fps / row.fps
            if row.cpu_ms_per_frame and ours.cpu_ms_per_frame:
                cpu_ratio = row.cpu_ms_per_frame / ours.cpu_ms_per_frame
        who = f"**{row.who}**" if row.ours else row.who
        note = row.unavailable or row.note
        add(f"| {row.section} | {row.size} | {who} | {row.setting} | {fmt(row.fps, 0)} | "
            f"{fmt(row.cpu_ms_per_frame, 2)} | {fmt(row.kb_per_frame, 0)} | {fmt(row.psnr, 2)} | "
            f"{fmt(row.ssim, 4)} | {ratio_text(fps_ratio)} | {ratio_text(cpu_ratio)} | {note} |")
    add("")

    screen = [r for r in rows if r.section == "Screen"]
    if screen:
        add(f"Screen: a 1920x1080x24 Xvfb with a full-screen window redrawn at 30 fps (coloured bands, scrolling "
            f"text-like lines, moving boxes), recorded at 25 fps for {args.screen_seconds} s. "
            "CPU: user + system time of the whole recording process (wait4), per picture written "
            "(empty samples not counted). X server: its CPU during the recording, the animation's drawing included. "
            "CPU ratios: theirs ÷ ours (above 1: we use less), per picture written and per second of recording. "
            "The recorder's capture loop polls every 10 ms and takes a picture at the first poll of each "
            "position of the time line; a position it misses (a late poll) is an empty sample, which players show "
            "as the previous picture and which per picture does not count. "
            f"Files: per recording, this library's rolling over at {args.max_mb} MiB. Longest gap: the largest "
            "distance between two pictures in the files, in intervals (1: none missing), the largest of the runs; "
            "for this library also the longest wall-clock time between two pictures reaching the file (its write "
            "reports) and, in brackets, that time across a rollover. FFmpeg keeps a constant rate itself: a "
            "grab that comes late is written twice (its count of repeated pictures is in the note).")
        add("")
        add("| Output | Contender | Setting | pictures | files | CPU % of a core | CPU ms/picture | X server % | "
            "KB/picture | PSNR dB | SSIM | longest gap | CPU ratio per picture | CPU ratio per second | Note |")
        add("|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---|---:|---:|---|")
        for row in screen:
            kind = "uncompressed" if "rawvideo" in row.setting or "uncompressed" in row.setting else "MJPG"
            ours = next((r for r in screen if r.ours and (("uncompressed" in r.setting) == (kind == "uncompressed"))),
                        None)
            ratio = per_second = None
            if not row.ours and ours is not None and ours.cpu_ms_per_frame and row.cpu_ms_per_frame:
                ratio = row.cpu_ms_per_frame / ours.cpu_ms_per_frame
            if not row.ours and ours is not None and ours.median("cpu_per_s") and row.median("cpu_per_s"):
                per_second = row.median("cpu_per_s") / ours.median("cpu_per_s")
            xs = row.extra.get("xserver") or []
            who = f"**{row.who}**" if row.ours else row.who
            note = row.unavailable or row.note
            if not row.ours and row.runs:
                repeated = max(r.get("repeated", 0) for r in row.runs)
                if repeated:
                    note = (note + "; " if note else "") + f"up to {repeated} pictures repeated in a run"
            add(f"| {kind} | {who} | {row.setting} | {fmt(row.median('pictures'), 0)} | "
                f"{fmt(row.median('files'), 0)} | "
                f"{fmt(100 * row.median('cpu_per_s') if row.median('cpu_per_s') is not None else None, 1)} | "
                f"{fmt(row.cpu_ms_per_frame, 2)} | {fmt(100 * statistics.median(xs) if xs else None, 0)} | "
                f"{fmt(row.kb_per_frame, 0)} | {fmt(row.psnr, 2)} | {fmt(row.ssim, 4)} | {gap_text(row)} | "
                f"{ratio_text(ratio)} | {ratio_text(per_second)} | {note} |")
        add("")

    if bench.requests:
        add("X requests per picture written, counted on the sockets between each recorder and the server "
            "(bench/compare/xcount), uncompressed at 25 fps for 3 s, connection setup included, no pointer drawn. "
            "This library asks the window's visible bounds and state (the root's here) in one exchange and the "
            "pixels in another; x11grab grabs a fixed rectangle and asks nothing else:")
        add("")
        add("| Contender | pictures | requests per picture | round trips per picture | connections |")
        add("|---|---:|---:|---:|---:|")
        for who, requests, trips, connections, pictures_n in bench.requests:
            add(f"| {who} | {pictures_n} | {requests:.2f} | {trips:.2f} | {connections} |")
        add("")

    screen60 = [r for r in rows if r.section == "Screen60"]
    if screen60:
        add(f"Screen at 60 fps: the same Xvfb screen with the window redrawn at 60 fps (60 distinct pictures a "
            f"second), recorded at 60 fps with H.264 for {args.screen60_seconds} s. distinct/s: decoded pictures "
            "that differ from the one before (FFmpeg's mpdecimate), per second of recording; missed: positions "
            "between the first and the last picture that hold none (empty samples); FFmpeg writes a late grab "
            "twice instead (its repeats are in the note). CPU as for the screen above.")
        add("")
        add("| Contender | Setting | pictures | distinct/s | missed | CPU % of a core | CPU ms/picture | X server % | "
            "KB/picture | longest gap | CPU ratio per picture | Note |")
        add("|---|---|---:|---:|---:|---:|---:|---:|---:|---|---:|---|")
        ours60 = next((r for r in screen60 if r.ours), None)
        for row in screen60:
            ratio = None
            if not row.ours and ours60 is not None and ours60.cpu_ms_per_frame and row.cpu_ms_per_frame:
                ratio = row.cpu_ms_per_frame / ours60.cpu_ms_per_frame
            xs = row.extra.get("xserver") or []
            d = row.median("distinct")
            note = row.unavailable or row.note
            if not row.ours and row.runs:
                repeated = max(r.get("repeated", 0) for r in row.runs)
                if repeated:
                    note = (note + "; " if note else "") + f"up to {repeated} pictures repeated in a run"
            who = f"**{row.who}**" if row.ours else row.who
            add(f"| {who} | {row.setting} | {fmt(row.median('pictures'), 0)} | "
                f"{fmt(None if d is None else d / args.screen60_seconds, 1)} | {fmt(row.median('missed'), 0)} | "
                f"{fmt(100 * row.median('cpu_per_s') if row.median('cpu_per_s') is not None else None, 1)} | "
                f"{fmt(row.cpu_ms_per_frame, 2)} | {fmt(100 * statistics.median(xs) if xs else None, 0)} | "
                f"{fmt(row.kb_per_frame, 0)} | {gap_text(row)} | {ratio_text(ratio)} | {note} |")
        add("")

    idle = [r for r in rows if r.section == "Idle"]
    if idle:
        add(f"Idle recorders (host frames, 1920x1080x24, 25 fps), {args.idle_seconds} s each, CPU of the process "
            "from getrusage:")
        add("")
        add("| Recorder | CPU ms per second | % of a core | Note |")
        add("|---|---:|---:|---|")
        for row in idle:
            v = row.median("cpu_per_s")
            add(f"| {row.setting} | {fmt(None if v is None else 1000 * v, 2)} | "
                f"{fmt(None if v is None else 100 * v, 3)} | {row.unavailable or ''} |")
        add("")

    if bench.calibration:
        add("Quality matching for MJPG: this library at its default (JPEG quality 85, 4:2:0); for each other writer "
            f"the setting whose PSNR (RGB, first {args.calibration_frames} frames) is nearest ours, "
            "found by bisection over its scale. Settings tried:")
        add("")
        add("| Frames | Contender | Setting | PSNR dB | SSIM | KB/frame | Chosen |")
        add("|---|---|---|---:|---:|---:|---|")
        for size, who, setting, p, q, kb, chosen in bench.calibration:
            add(f"| {size} | {who} | {setting} | {fmt(p, 2)} | {fmt(q, 4)} | {fmt(kb, 0)} | "
                f"{'yes' if chosen else ''} |")
        add("")

    targets = evaluate_targets(bench)
    if targets:
        add("| Target | Measured | Met |")
        add("|---|---|---|")
        for name, measured, met in targets:
            add(f"| {name} | {measured} | {'yes' if met else ('no' if met is not None else 'n/a')} |")
        add("")
    for fact in bench.facts:
        add(f"- {fact}")
    return "\n".join(lines) + "\n", targets


def find(bench, section, size, who):
    return next((r for r in bench.rows if r.section == section and r.size == size and r.who == who), None)


def evaluate_targets(bench):
    out = []
    for width, height in bench.args.sizes:
        size = f"{width}x{height}"
        ours, bound = find(bench, "Uncompressed", size, "this library"), find(bench, "Uncompressed", size, "bound")
        ff = find(bench, "Uncompressed", size, "FFmpeg")
        if ours and bound and ours.fps and bound.fps:
            r = ours.fps / bound.fps
            out.append((f"Uncompressed {size}: ≥ 0.8 of the bound", f"{r:.2f}", r >= 0.8))
        if ours and ff and ours.fps and ff.fps:
            r = ours.fps / ff.fps
            out.append((f"Uncompressed {size}: faster than FFmpeg rawvideo", f"{r:.2f}× its fps", r > 1.0))
        ours, ff = find(bench, "MJPG", size, "this library"), find(bench, "MJPG", size, "FFmpeg")
        if ours and ff and ours.fps and ff.fps:
            rf, rc = ours.fps / ff.fps, ff.cpu_ms_per_frame / ours.cpu_ms_per_frame
            out.append((f"MJPG {size}: ≥ 2× FFmpeg mjpeg (fps)", f"{rf:.2f}× its fps", rf >= 2.0))
            out.append((f"MJPG {size}: ≥ 2× FFmpeg mjpeg (CPU per frame)", f"{rc:.2f}× less CPU", rc >= 2.0))
            ahead = find(bench, "MJPG", size, "this library, host reading ahead")
            if ahead and ahead.fps:
                out.append((f"MJPG {size}, host reading ahead (not judged): beside FFmpeg mjpeg",
                            f"{ahead.fps / ff.fps:.2f}× its fps", None))
            rs = ours.kb_per_frame / ff.kb_per_frame
            out.append((f"MJPG {size}: size ≤ FFmpeg's at matched PSNR",
                        f"{rs:.2f}× its size ({fmt(ours.psnr, 2)} vs {fmt(ff.psnr, 2)} dB)", rs <= 1.0))
        for label in ("OpenCV own MJPEG", "OpenCV FFmpeg backend"):
            cv = find(bench, "MJPG", size, label)
            if ours and cv and ours.fps and cv.fps:
                r = ours.fps / cv.fps
                out.append((f"MJPG {size}: at least as fast as {label}", f"{r:.2f}× its fps", r >= 1.0))
                rs = ours.kb_per_frame / cv.kb_per_frame
                out.append((f"MJPG {size}: size ≤ {label}'s",
                            f"{rs:.2f}× its size ({fmt(ours.psnr, 2)} vs {fmt(cv.psnr, 2)} dB)", rs <= 1.0))
    for width, height in bench.args.sizes:
        size = f"{width}x{height}"
        ours = find(bench, "H.264", size, "this library")
        defaults, zero = find(bench, "H.264", size, "FFmpeg libx264 defaults"), find(bench, "H.264", size, "FFmpeg")
        if ours and defaults and ours.kb_per_frame and defaults.kb_per_frame and ours.psnr and defaults.psnr:
            rs, dp = ours.kb_per_frame / defaults.kb_per_frame, ours.psnr - defaults.psnr
            out.append((f"H.264 {size}: size ≤ 1.05× FFmpeg libx264 defaults, PSNR within 0.2 dB",
                        f"{rs:.2f}× its size, {dp:+.2f} dB", rs <= 1.05 and abs(dp) <= 0.2))
        for other, label in ((defaults, "FFmpeg libx264 defaults"), (zero, "FFmpeg zerolatency")):
            if ours and other and ours.fps and other.fps:
                r = ours.fps / other.fps
                out.append((f"H.264 {size}: fps ≥ 1.0× {label}", f"{r:.2f}× its fps", r >= 1.0))
    ours60 = next((r for r in bench.rows if r.section == "Screen60" and r.ours), None)
    ff60 = next((r for r in bench.rows if r.section == "Screen60" and not r.ours), None)
    if ours60 is not None and ff60 is not None and ours60.runs and ff60.runs:
        if ours60.cpu_ms_per_frame and ff60.cpu_ms_per_frame:
            r = ours60.cpu_ms_per_frame / ff60.cpu_ms_per_frame
            out.append(("Screen 1080p at 60 fps, H.264: ≤ the CPU of ffmpeg x11grab + libx264 per picture",
                        f"{r:.2f} of its CPU per picture", r <= 1.0))
        d, missed = ours60.median("distinct"), longest(ours60, "missed")
        if d is not None:
            per_s = d / bench.args.screen60_seconds
            out.append(("Screen 1080p at 60 fps, H.264: 60 distinct pictures a second, no position missed",
                        f"{per_s:.1f} distinct a second, up to {missed} positions missed in a run",
                        per_s >= 59.5 and not missed))
    for kind, setting in (("uncompressed", "uncompressed 24-bit"), ("MJPG", "MJPG JPEG quality 85")):
        ours = next((r for r in bench.rows if r.section == "Screen" and r.ours and r.setting == setting), None)
        ff = next((r for r in bench.rows if r.section == "Screen" and not r.ours and
                   (("rawvideo" in r.setting) == (kind == "uncompressed"))), None)
        if ours is None or ff is None:
            continue
        bound = 0.45
        name = f"Screen 1080p at 25 fps, {kind}: ≤ {bound} of the CPU of ffmpeg x11grab per picture"
        if ours.unavailable or ff.unavailable or not ours.cpu_ms_per_frame or not ff.cpu_ms_per_frame:
            out.append((name, ours.unavailable or ff.unavailable or "no data", None))
        else:
            r = ours.cpu_ms_per_frame / ff.cpu_ms_per_frame
            text = f"{r:.2f} of its CPU per picture"
            if ours.median("cpu_per_s") and ff.median("cpu_per_s"):
                text += f" ({ours.median('cpu_per_s') / ff.median('cpu_per_s'):.2f} per second)"
            out.append((name, text, r <= bound))
        positions, wall = longest(ours, "gap_positions"), longest(ours, "gap_wall_s")
        if positions is not None and wall is not None:
            rolled = max((r.get("files", 1) for r in ours.runs), default=1) > 1
            out.append((f"Screen 1080p at 25 fps, {kind}: longest gap between two pictures under two intervals"
                        + (", rollovers included" if rolled else " (no rollover in these runs)"),
                        f"{positions} in the files; {1000 * wall:.0f} ms by the wall clock (80 ms = two)",
                        positions < 2 and wall < 2.0 / FPS))
    return out


def plot(bench, path):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        log("matplotlib is not installed (apt-get install python3-matplotlib): no plot")
        return False
    labels, fps_ratios, cpu_ratios = [], [], []
    for row in bench.rows:
        if row.ours or row.section in ("Screen", "Screen60", "Idle") or not row.fps:
            continue
        ours = find(bench, row.section, row.size, "this library")
        if ours is None or not ours.fps:
            continue
        short = row.size.replace("1280x720", "720p").replace("1920x1080", "1080p")
        labels.append(f"{row.section} {short}\nvs {row.who}")
        fps_ratios.append(ours.fps / row.fps)
        cpu_ratios.append(row.cpu_ms_per_frame / ours.cpu_ms_per_frame if ours.cpu_ms_per_frame else 0)
    screen = [r for r in bench.rows if r.section == "Screen" and r.cpu_ms_per_frame and not r.unavailable]
    fig, axes = plt.subplots(1, 2 if screen else 1, figsize=(16 if screen else 12, 7),
                             gridspec_kw={"width_ratios": [3, 1]} if screen else None, squeeze=False)
    ax = axes[0][0]
    y = list(range(len(labels)))
    for offset, values, label, colour in ((-0.2, fps_ratios, "fps: ours ÷ theirs", "#3b7dd8"),
                                          (0.2, cpu_ratios, "CPU per frame: theirs ÷ ours", "#e0a030")):
        ax.barh([i + offset for i in y], [v - 1 for v in values], left=1, height=0.4, label=label, color=colour)
        for i, v in zip(y, values):
            ax.text(v * (1.02 if v >= 1 else 0.98), i + offset, f"{v:.2f}", va="center",
                    ha="left" if v >= 1 else "right", fontsize=6)
    ax.axvline(1.0, color="black", linewidth=0.8)
    ax.set_yticks(y)
    ax.set_yticklabels(labels, fontsize=7)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ticks = [0.25, 0.5, 0.75, 1, 1.5, 2, 3, 4, 6]
    ax.set_xticks(ticks)
    ax.set_xticklabels([f"{t:g}" for t in ticks])
    ax.minorticks_off()
    ax.set_xlim(min(0.5, min(fps_ratios + cpu_ratios, default=1) * 0.8),
                max(4.5, max(fps_ratios + cpu_ratios, default=1) * 1.25))
    ax.set_xlabel("ratio, log scale (right of 1: this library is ahead)")
    ax.set_title("Host frames into AVI")
    ax.legend(loc="lower right", fontsize=8)
    if screen:
        ax = axes[0][1]
        names = [("ours" if r.ours else "ffmpeg") + "\n" + ("raw" if ("rawvideo" in r.setting or
                                                                    "uncompressed" in r.setting) else "MJPG")
                 for r in screen]
        ax.bar(range(len(screen)), [r.cpu_ms_per_frame for r in screen],
               color=["#3b7dd8" if r.ours else "#999999" for r in screen])
        for i, r in enumerate(screen):
            ax.text(i, r.cpu_ms_per_frame, f"{r.cpu_ms_per_frame:.1f}", ha="center", va="bottom", fontsize=8)
        ax.set_xticks(range(len(screen)))
        ax.set_xticklabels(names, fontsize=8)
        ax.set_ylabel("CPU ms per picture")
        ax.set_title("Screen 1080p at 25 fps")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="the release build folder")
    ap.add_argument("--results", default=os.path.join(HERE, "..", "results"), help="where compare.md/.png go")
    ap.add_argument("--work", help="folder for frames and outputs (default: a new folder in /dev/shm)")
    ap.add_argument("--quick", action="store_true", help="3 runs, 1080p only, fewer frames, 3 s screen")
    ap.add_argument("--runs", type=int)
    ap.add_argument("--sections", default="uncompressed,mjpg,h264,screen,screen60,idle",
                    help="comma-separated subset of uncompressed,mjpg,h264,screen,screen60,idle")
    ap.add_argument("--screen60-seconds", type=float,
                    help="length of each 60 fps H.264 screen recording (default 30 s, 5 with --quick)")
    ap.add_argument("--disk", help="a folder on a real file system for the outputs of the uncompressed and screen "
                    "sections (a new folder is made in it and removed at the end)")
    ap.add_argument("--screen-seconds", type=float,
                    help="length of each screen recording (default 10 s, 3 with --quick; with --disk 30 s, 15 "
                    "with --quick, so that uncompressed recordings roll over)")
    ap.add_argument("--max-mb", type=int, default=1850, help="the recorder's rollover limit in the screen rows")
    ap.add_argument("--name", help="base name of the results files (default compare, compare-disk with --disk, "
                    "compare-Ncores when pinned to fewer cores than the machine has)")
    ap.add_argument("--commit", help="the state of the sources measured, for the report")
    args = ap.parse_args()

    quick = args.quick
    args.runs = args.runs or (3 if quick else 5)
    args.sizes = [(1920, 1080)] if quick else [(1280, 720), (1920, 1080)]
    args.unique = 50
    args.raw_frames = 100 if quick else 250
    args.frames = 50 if quick else 100
    args.h264_frames = 30 if quick else 50
    args.calibration_frames = 10 if quick else 25
    if args.screen60_seconds is None:
        args.screen60_seconds = 5 if quick else 30
    if args.screen_seconds is None:
        args.screen_seconds = (15 if quick else 30) if args.disk else (3 if quick else 10)
    args.idle_seconds = 3 if quick else 10
    sections = [s.strip() for s in args.sections.split(",") if s.strip()]

    for tool in ("ffmpeg", "ffprobe"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed")
    made_work = args.work is None
    if made_work:
        base = "/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir()
        args.work = tempfile.mkdtemp(prefix="vartel-compare-", dir=base)
    os.makedirs(args.work, exist_ok=True)
    rc, out, _ = run(["stat", "-f", "-c", "%T", args.work])
    args.work_kind = f"{args.work} ({out.strip() or '?'})"
    args.disk_work = None
    if args.disk:
        if not os.path.isdir(args.disk):
            sys.exit(f"--disk {args.disk}: no such folder")
        args.disk_work = tempfile.mkdtemp(prefix="vartel-compare-", dir=args.disk)
        rc, out, _ = run(["stat", "-f", "-c", "%T", args.disk_work])
        rc2, dev, _ = run(["df", "--output=source", args.disk_work])
        source = dev.split()[-1] if rc2 == 0 and dev.split() else "?"
        args.disk_kind = f"{os.path.abspath(args.disk)} ({out.strip() or '?'} on {source})"
    os.makedirs(args.results, exist_ok=True)
    if args.name is None:
        cores = len(os.sched_getaffinity(0))
        args.name = ("compare-disk" if args.disk else
                     f"compare-{cores}cores" if cores < os.cpu_count() and cores <= 4 else "compare")

    bench = Bench(args)
    start = time.monotonic()
    failed = []
    try:
        for name in sections:
            try:
                getattr(bench, name)()
            except Exception as e:  # the other sections still run and the report says what failed
                traceback.print_exc()
                failed.append(name)
                bench.facts.append(f"The {name} section failed: {e}")
    finally:
        if made_work:
            shutil.rmtree(args.work, ignore_errors=True)
        if args.disk_work:
            shutil.rmtree(args.disk_work, ignore_errors=True)
    text, targets = report(bench, args, time.monotonic() - start)
    md = os.path.join(args.results, f"{args.name}.md")
    with open(md, "w") as f:
        f.write(text)
    png = os.path.join(args.results, f"{args.name}.png")
    plotted = plot(bench, png)
    with open(os.path.join(args.results, f"{args.name}.json"), "w") as f:
        json.dump([{"section": r.section, "size": r.size, "who": r.who, "setting": r.setting, "runs": r.runs,
                    "psnr": None if r.psnr == float("inf") else r.psnr, "ssim": r.ssim,
                    "note": r.unavailable or r.note,
                    "extra": {k: v for k, v in r.extra.items()}} for r in bench.rows] +
                  [{"calibration": list(c)} for c in bench.calibration], f, indent=1, default=str)
    print(text)
    log(f"wrote {os.path.relpath(md)}" + (f" and {os.path.relpath(png)}" if plotted else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
