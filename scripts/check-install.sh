#!/usr/bin/env bash
# Installs a build into a fresh prefix and builds the example host against it
# twice, as a host would: with pkg-config and with find_package(Vartel CONFIG).
# Then runs both and checks the files they write.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig:$work/prefix/lib/x86_64-linux-gnu/pkgconfig"
# Every public header compiles on its own in a host translation unit.
for header in $(cd "$work/prefix/include" && find vartel -name '*.h' | sort); do
  # shellcheck disable=SC2046
  echo "#include <$header>" | c++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only -x c++ - $(pkg-config --cflags vartel-avi) ||
    { echo "check-install: $header does not compile on its own" >&2; exit 1; }
done
# shellcheck disable=SC2046
c++ -std=c++20 examples/host_frames.cpp -o "$work/host_pc" $(pkg-config --cflags --libs vartel-avi)
cmake -S examples -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/host_pc" "$work/pc.avi"
"$work/cmake/host_frames" "$work/cmake.avi"
for f in "$work/pc.avi" "$work/cmake.avi"; do
  frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$f")
  if [ "$frames" -lt 15 ]; then
    echo "check-install: $f has $frames frames" >&2
    exit 1
  fi
done
# avirec, its man page, and the window host.
test -x "$work/prefix/bin/avirec" || { echo "check-install: avirec is not installed" >&2; exit 1; }
test -f "$work/prefix/share/man/man1/avirec.1" || { echo "check-install: the avirec man page is not installed" >&2; exit 1; }
"$work/prefix/bin/avirec" record --pattern --size 320x240 --duration 1 "$work/tool.avi" >/dev/null
"$work/prefix/bin/avirec" info "$work/tool.avi" >/dev/null
# The compressor chooser's window program, where the installed library finds it.
dialog="$work/prefix/libexec/vartel/vartel-compressor-dialog"
test -x "$dialog" || { echo "check-install: the compressor dialog is not installed" >&2; exit 1; }
printf '%s\n' '#include <cstdio>' '#include <vartel/platform/chooser.h>' \
  'int main() { char p[4096]; return VartelCompressorDialogPath(p, sizeof p) > 0 && std::puts(p) >= 0 ? 0 : 1; }' \
  >"$work/dialog_path.cpp"
# shellcheck disable=SC2046
c++ -std=c++20 "$work/dialog_path.cpp" -o "$work/dialog_path" $(pkg-config --cflags --libs vartel-avi)
found=$(env -u VARTEL_COMPRESSOR_DIALOG "$work/dialog_path") || true
if [ "$found" != "$(realpath "$dialog")" ]; then
  echo "check-install: the installed library finds the compressor dialog at '$found', not $dialog" >&2
  exit 1
fi
# The Wayland module, where the installed library loads it from: with no
# compositor to reach, a probe says so (without the module it would say FAILED).
[ -n "$(find "$work/prefix" -path '*/vartel/vartel-wayland.so')" ] ||
  { echo "check-install: vartel-wayland.so is not installed" >&2; exit 1; }
# The sound module, loaded the same way when sound is first asked for.
[ -n "$(find "$work/prefix" -path '*/vartel/vartel-sound.so')" ] ||
  { echo "check-install: vartel-sound.so is not installed" >&2; exit 1; }
printf '%s\n' '#include <vartel/platform/screencast.h>' \
  'int main() { return VartelProbeScreenCast(VARTEL_SCREENCAST_SOURCE_OUTPUT) == VARTEL_SCREENCAST_NO_COMPOSITOR ? 0 : 1; }' \
  >"$work/cast_probe.cpp"
# shellcheck disable=SC2046
c++ -std=c++20 "$work/cast_probe.cpp" -o "$work/cast_probe" $(pkg-config --cflags --libs vartel-avi)
WAYLAND_DISPLAY=vartel-check-none "$work/cast_probe" ||
  { echo "check-install: the installed library does not load its Wayland module" >&2; exit 1; }
# shellcheck disable=SC2046
c++ -std=c++20 examples/window_host.cpp -o "$work/window_pc" $(pkg-config --cflags --libs vartel-avi)
if command -v Xvfb >/dev/null; then
  # A display of our own: Xvfb writes its number to fd 3 once it listens.
  Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp -noreset 3>"$work/display" >/dev/null 2>&1 &
  xvfb=$!
  trap 'kill "$xvfb" 2>/dev/null; rm -rf "$work"' EXIT
  for _ in $(seq 600); do [ -s "$work/display" ] && break; sleep 0.1; done
  DISPLAY=":$(head -n1 "$work/display")"
  export DISPLAY
  root=$("$work/prefix/bin/avirec" windows | awk 'NR == 2 { print $1 }')
  "$work/window_pc" "$root" 2 "$work/window_pc.avi" >/dev/null
  "$work/cmake/window_host" "$root" 2 "$work/window_cmake.avi" >/dev/null
  for f in "$work/window_pc.avi" "$work/window_cmake.avi"; do
    frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$f")
    if [ "$frames" -lt 10 ]; then echo "check-install: $f has $frames frames" >&2; exit 1; fi
  done
else
  echo "check-install: Xvfb is missing: the window host was built, not run"
fi
echo "check-install: the installed package builds and runs hosts (pkg-config and CMake) and avirec"
