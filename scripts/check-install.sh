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
echo "check-install: the installed package builds and runs hosts (pkg-config and CMake)"
