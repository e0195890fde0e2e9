#!/usr/bin/env bash
# bench/wayland/run's measurements, inside the session that run_as_user.sh
# made; the programs lie beside this script. Argument: seconds per recording.
set -euo pipefail
bin=$(cd "$(dirname "$0")" && pwd)
seconds=$1
work=$VARTEL_WAYLAND_ROOT/work
pids=()

wait_for() {  # wait_for SECONDS COMMAND...: until the command succeeds
  local limit=$1; shift
  for _ in $(seq $((limit * 20))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.05; done
  echo "session.sh: gave up waiting for: $*" >&2
  return 1
}
# Processor milliseconds a process has used (user and system).
cpu_ms() { awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.1f", ($12 + $13) * 1000 / hz }' "/proc/$1/stat"; }

pipewire >"$work/pipewire.log" 2>&1 & pids+=($!)
wait_for 20 test -S "$XDG_RUNTIME_DIR/pipewire-0"
wireplumber >"$work/wireplumber.log" 2>&1 & pids+=($!)
wait_for 20 sh -c 'pw-cli ls Metadata | grep -q "\"default\""'
mkdir -p "$work/portals"
printf '[portal]\nDBusName=org.freedesktop.impl.portal.desktop.vartel\nInterfaces=org.freedesktop.impl.portal.ScreenCast\nUseIn=vartel-test\n' \
  >"$work/portals/vartel.portal"
export XDG_DESKTOP_PORTAL_DIR=$work/portals XDG_CURRENT_DESKTOP=vartel-test
/usr/bin/python3 "$bin/portal_backend.py" --log "$work/backend.log" --mode ok -- \
  "$bin/pw_test_source" --size 1920x1080 --fps 25 --period 200 --alloc >"$work/backend.out" 2>&1 & pids+=($!)
wait_for 20 grep -q ready "$work/backend.log"
/usr/libexec/xdg-desktop-portal --replace >"$work/portal.log" 2>&1 & pids+=($!)
wait_for 20 sh -c 'dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.portal.Desktop | grep -q true'

# Files go to memory, so that the figures are the readers' and not the disk's.
files=$(mktemp -d /dev/shm/vartel-wayland-bench.XXXXXX)
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$files"' EXIT

echo "| path | reader | pictures | processor ms (user + system) | ms per picture |"
echo "|---|---|---:|---:|---:|"
row() {  # row PATH READER PICTURES CPU_MS [USER_MS SYSTEM_MS]
  awk -v p="$1" -v r="$2" -v n="$3" -v c="$4" -v u="${5:-}" -v s="${6:-}" 'BEGIN {
    split_ = (u != "") ? sprintf(" (%.0f + %.0f)", u, s) : ""
    printf "| %s | %s | %d | %.0f%s | %.2f |\n", p, r, n, c, split_, (n > 0 ? c / n : 0) }'
}
recorded() {  # recorded PATH FILE: a row for each recording cast_record reported
  while read -r _ codec _ pictures _ _ _ cpu _ _ _ user _ system _; do
    row "$1" "recorder, $codec" "$pictures" "$cpu" "$user" "$system"
  done < <(grep '^recorded' "$2")
}

# The portal path: the recorder, then GStreamer on the same node.
"$bin/cast_record" --source monitor --fps 25 --seconds "$seconds" --codecs DIB,MJPG --hold $((8 * seconds + 60)) \
  --out "$files" >"$work/record.out" 2>&1 &
recorder=$!
pids+=($recorder)
wait_for $((3 * seconds + 60)) grep -q holding "$work/record.out"
recorded "portal + PipeWire" "$work/record.out"
node=$(awk '$1 == "node" { n = $2 } END { print n }' "$work/backend.log")
gst_cpu() {  # gst_cpu BUFFERS PIPELINE...: processor ms of one run reading that many buffers
  local buffers=$1
  shift
  TIMEFORMAT='%U %S'
  { time gst-launch-1.0 -q pipewiresrc path="$node" num-buffers="$buffers" ! "$@" >/dev/null 2>&1; } 2>"$work/gst.time"
  awk '{ printf "%.1f", ($1 + $2) * 1000 }' "$work/gst.time"
}
gst_row() {  # gst_row DESCRIPTION PIPELINE...: the cost of 25 S buffers beyond the first 50
  local description=$1 short long
  shift
  short=$(gst_cpu 50 "$@")
  long=$(gst_cpu $((50 + 25 * seconds)) "$@")
  # The two runs' own figures follow, since a difference near 0 is noise.
  awk -v p="portal + PipeWire" -v r="$description" -v n=$((25 * seconds)) -v a="$long" -v b="$short" \
    -v s=$((50 + 25 * seconds)) 'BEGIN {
      printf "| %s | %s | %d | %.0f (%d buffers %.0f, 50 buffers %.0f) | %.2f |\n", p, r, n, a - b, s, a, b, (a - b) / n }'
}
gst_row "gst-launch-1.0 pipewiresrc ! videoconvert ! fakesink" videoconvert ! fakesink
gst_row "gst: ... ! videoconvert ! video/x-raw,format=BGR ! avimux ! filesink" \
  videoconvert ! video/x-raw,format=BGR ! avimux ! filesink location="$files/gst-raw.avi"
gst_row "gst: ... ! videoconvert ! jpegenc ! avimux ! filesink" \
  videoconvert ! jpegenc ! avimux ! filesink location="$files/gst-mjpg.avi"
kill "$recorder" 2>/dev/null || true

# The screencopy path: sway's output, with the recorder's and sway's time.
export WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1
unset DISPLAY
printf 'output HEADLESS-1 resolution 1920x1080\ndefault_border none\nfor_window [app_id="vartel-test"] fullscreen enable\n' \
  >"$work/sway.conf"
sway --config "$work/sway.conf" >"$work/sway.log" 2>&1 & sway=$!
pids+=($sway)
wait_for 20 sh -c "ls '$XDG_RUNTIME_DIR' | grep -q '^wayland-[0-9]*\$'"
WAYLAND_DISPLAY=$(ls "$XDG_RUNTIME_DIR" | grep '^wayland-[0-9]*$' | head -n1)
export WAYLAND_DISPLAY
"$bin/wl_colour_client" --period 200 >"$work/client.out" 2>&1 & pids+=($!)
wait_for 20 grep -q shown "$work/client.out"
sway_before=$(cpu_ms "$sway")
"$bin/cast_record" --source output --fps 25 --seconds "$seconds" --codecs DIB,MJPG --out "$files" >"$work/wlr.out" 2>&1
sway_after=$(cpu_ms "$sway")
recorded "wlroots screencopy" "$work/wlr.out"
total=$(awk '$1 == "recorded" { n += $4 } END { print n + 0 }' "$work/wlr.out")
row "wlroots screencopy" "sway, making the copies of both recordings" "$total" \
  "$(awk -v a="$sway_after" -v b="$sway_before" 'BEGIN { print a - b }')"
