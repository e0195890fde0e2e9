#!/usr/bin/env bash
# Runs FFmpeg's command-line encoders on the same raw frames as CodecBench,
# one thread each, with the settings our compressors use, and prints frames
# per second of processor time and bytes per frame. Then runs CodecBench for
# our figures.
#
#   bench/codec_compare.sh [path/to/CodecBench] [loops]
#
# The frames come from CodecBench itself (--dump-frames), 16 pictures looped
# `loops` times (default 8). FFmpeg reads them as top-down bgr24; CodecBench
# hands the same pictures in as bottom-up 24-bit DIBs.
set -euo pipefail

bench=${1:-build/release/bench/CodecBench}
loops=${2:-8}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

command -v ffmpeg >/dev/null || { echo "ffmpeg is not installed" >&2; exit 1; }
[[ -x $bench ]] || { echo "CodecBench not found at $bench" >&2; exit 1; }
"$bench" --dump-frames="$work/frames"

# run NAME SIZE ARGS...: encodes the looped frames into an AVI file.
run() {
  local name=$1 size=$2
  shift 2
  local out="$work/out.avi"
  local log
  log=$(ffmpeg -hide_banner -nostdin -y -benchmark -stream_loop $((loops - 1)) \
    -f rawvideo -pix_fmt bgr24 -s "$size" -r 30 -i "$work/frames-$size.bgr" \
    -threads 1 -filter_threads 1 "$@" "$out" 2>&1)
  local utime frames bytes
  utime=$(sed -n 's/.*bench: utime=\([0-9.]*\)s.*/\1/p' <<<"$log")
  frames=$(ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 "$out")
  bytes=$(ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 "$out" | awk '{s+=$1} END {print s}')
  awk -v n="$name" -v s="$size" -v t="$utime" -v f="$frames" -v b="$bytes" \
    'BEGIN { printf "%-34s %-10s %8.1f fps  %10.0f bytes/frame\n", n, s, f / t, b / f }'
}

echo "FFmpeg $(ffmpeg -version | head -1 | cut -d' ' -f3), one thread, processor time:"
for size in 1280x720 1920x1080; do
  # mjpeg's -q:v is its own scale: 2 is its finest; the sizes printed tell
  # which one matches ours at JPEG quality 85.
  for q in 2 3 4; do
    run "mjpeg -q:v $q (yuvj420p)" "$size" -c:v mjpeg -pix_fmt yuvj420p -q:v "$q"
  done
  run "libx264 veryfast crf 23" "$size" -c:v libx264 -preset veryfast -tune zerolatency -crf 23 -bf 0 \
    -pix_fmt yuv420p
  run "libx264rgb veryfast qp 0" "$size" -c:v libx264rgb -preset veryfast -tune zerolatency -qp 0 -bf 0 \
    -pix_fmt bgr24
  run "zmbv me_range 1 level 6 key 300" "$size" -c:v zmbv -pix_fmt bgr0 -me_range 1 -compression_level 6 \
    -keyint_min 300
done

echo
echo "Ours (CodecBench), one thread:"
"$bench" --benchmark_min_time=2
