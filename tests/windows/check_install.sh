#!/usr/bin/env bash
# The Windows package, as a host would take it: installs the build into a
# fresh prefix, checks what it holds (and that every header compiles on its
# own), builds the example hosts against it with find_package(Vartel CONFIG)
# and the MinGW toolchain, runs one under Wine and reads its file with
# ffprobe; then makes the zip with CPack and checks it holds the same files.
# The host is built exactly as the package's README says, with nothing added:
# it must import none of the compiler's runtime DLLs, which Windows lacks.
# usage: check_install.sh BUILD SOURCE TOOLCHAIN WINE-STATE
set -euo pipefail
build=$1 source=$2 toolchain=$3 state=$4
work=$(mktemp -d "$build/check-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "check_install: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
(cd "$work/prefix" && find . -type f | sed 's|^\./||' | sort) >"$work/installed"
for f in include/vartel/multimedia/video/Avi.h include/vartel/platform/win32.h include/vartel/platform/thread_annotations.h \
         include/vartel/data/compression/Compression.h include/vartel/data/compression/CompressionFactory.h \
         include/vartel/data/compression/RunLength.h bin/vartel-avi.dll bin/VartelDataLib.dll \
         lib/libvartel-avi.dll.a lib/libVartelDataLib.dll.a lib/cmake/Vartel/VartelConfig.cmake \
         lib/cmake/Vartel/VartelConfigVersion.cmake lib/cmake/Vartel/VartelTargets.cmake README.txt; do
  grep -qx "$f" "$work/installed" || fail "$f is not installed"
done
# The platform layer of the Linux build has no place here: the system's own
# headers stand in for it. Avi.h includes only win32.h (which includes the
# system's headers) and the lock annotations, empty outside Clang's analysis.
platform_headers() { grep '^include/vartel/platform/' "$work/installed" | grep -vx -e 'include/vartel/platform/win32.h' -e 'include/vartel/platform/thread_annotations.h'; }
if platform_headers >/dev/null; then
  fail "headers of the Linux platform layer are installed: $(platform_headers | tr '\n' ' ')"
fi

compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
for header in $(cd "$work/prefix/include" && find vartel -name '*.h' | sort); do
  echo "#include <$header>" | "$compiler" -std=c++20 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -x c++ - \
    -I"$work/prefix/include" || fail "$header does not compile on its own"
done

# A MinGW host's own build of the examples against the package.
cmake -S "$source/examples" -B "$work/host" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE=Release >"$work/host.log" 2>&1 ||
  { cat "$work/host.log" >&2; fail "the examples do not configure against the package"; }
cmake --build "$work/host" >>"$work/host.log" 2>&1 || { cat "$work/host.log" >&2; fail "the examples do not build"; }
objdump=$(sed -n 's/^CMAKE_OBJDUMP:[A-Z]*=//p' "$build/CMakeCache.txt")
for program in host_frames window_host; do
  imports=$("$objdump" -p "$work/host/$program.exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
  if echo "$imports" | grep -Eq '^(libstdc\+\+-6|libgcc_s_seh-1|libwinpthread-1)\.dll$'; then
    fail "the host $program built as the README says imports the compiler's runtime: $(echo "$imports" | tr '\n' ' ')"
  fi
done
# The host ships the DLLs beside its program, and nothing else.
cp "$work/prefix/bin/"*.dll "$work/host/"
# Its usage speaks of the window's handle.
usage=$(bash "$source/tests/windows/wine.sh" run "$state" "$work/host/window_host.exe" 2>&1 || true)
echo "$usage" | grep -q 'HWND' || fail "window_host's usage does not name an HWND: $usage"
out_unix="$work/host/frames.avi"
bash "$source/tests/windows/wine.sh" run "$state" "$work/host/host_frames.exe" "Z:${out_unix//\//\\}" >/dev/null
frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$out_unix")
[ "$frames" -ge 15 ] || fail "the host's file has $frames pictures"

# The zip holds the installed files.
cpack --config "$build/CPackConfig.cmake" -B "$work/package" >/dev/null
zip=$(find "$work/package" -maxdepth 1 -name 'Vartel-*-win64.zip' | head -n1)
[ -n "$zip" ] || fail "CPack made no zip"
python3 - "$zip" >"$work/zipped" <<'EOF'
import sys, zipfile
names = [n.split('/', 1)[1] for n in zipfile.ZipFile(sys.argv[1]).namelist() if not n.endswith('/')]
print('\n'.join(sorted(names)))
EOF
diff -u "$work/installed" "$work/zipped" >&2 || fail "the zip does not hold the installed files"
echo "check_install: the package installs, zips ($(basename "$zip"), $(du -k "$zip" | cut -f1) KiB)," \
  "and builds a host with find_package that records under Wine ($frames pictures)"
