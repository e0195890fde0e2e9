#!/usr/bin/env bash
# Builds the Debian packages (libvartel-avi, avirec) as a packager would
# (the preset `package`, then CPack), installs them on this machine with
# apt-get as a user would, and checks what a user gets: avirec runs and
# records, its man page is found, the compressor chooser's program is where
# the installed library looks, and a host builds against the installed
# headers with pkg-config and with CMake. Then removes the packages and every
# package their installation brought in, and checks that none of their files
# is left. Needs root or sudo; run after scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
fail() { echo "check-packages: $*" >&2; exit 1; }
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

cmake --preset package >/dev/null
cmake --build build/package -j "$(nproc)"
rm -rf build/package/deb
cpack --config build/package/CPackConfig.cmake >/dev/null
mapfile -t debs < <(find "$PWD/build/package/deb" -maxdepth 1 -name '*.deb' | sort)
[ "${#debs[@]}" -eq 2 ] || fail "CPack made ${#debs[@]} packages, not 2: ${debs[*]}"
for deb in "${debs[@]}"; do
  echo "check-packages: $(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
done

ours=(libvartel-avi avirec)
installed() { dpkg-query -W -f '${db:Status-Abbrev} ${Package}\n' 2>/dev/null | awk '$1 ~ /^.i/ { print $2 }' | sort; }
for p in "${ours[@]}"; do
  if installed | grep -qx "$p"; then fail "$p is installed already: remove it first (apt-get purge $p)"; fi
done
work=$(mktemp -d)
installed >"$work/before"
# Whatever happens below, the machine is left as it was found: the packages
# and everything their installation brought in are purged.
cleanup() {
  local status=$?
  installed >"$work/after"
  mapfile -t added < <(comm -13 "$work/before" "$work/after")
  if [ "${#added[@]}" -gt 0 ]; then
    $sudo apt-get purge -y "${added[@]}" >/dev/null || status=1
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

$sudo apt-get install -y --no-install-recommends "${debs[@]}" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get cannot install the packages"; }
for p in "${ours[@]}"; do dpkg -L "$p" >>"$work/files"; done

# What a user runs.
[ "$(command -v avirec)" = /usr/bin/avirec ] || fail "avirec is not on the PATH at /usr/bin"
avirec --version | grep -q . || fail "avirec --version prints nothing"
page=$(man -w avirec) || fail "man -w avirec finds no page"
echo "check-packages: $(avirec --version | head -n1), its page at $page"
(cd "$work" && avirec record --pattern --size 320x240 --duration 1 pattern.avi >/dev/null)
avirec info "$work/pattern.avi" >/dev/null || fail "avirec info rejects the file avirec recorded"
frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$work/pattern.avi")
[ "$frames" -ge 8 ] || fail "the installed avirec's file has $frames pictures"
dialog=$(dpkg -L avirec | grep '/vartel-compressor-dialog$') || fail "the avirec package has no compressor dialog"
[ -x "$dialog" ] || fail "$dialog is not a program"

# A host built against the installed package finds the dialog where it lies.
printf '%s\n' '#include <cstdio>' '#include <vartel/platform/chooser.h>' \
  'int main() { char p[4096]; return VartelCompressorDialogPath(p, sizeof p) > 0 && std::puts(p) >= 0 ? 0 : 1; }' \
  >"$work/dialog_path.cpp"
# shellcheck disable=SC2046
c++ -std=c++20 "$work/dialog_path.cpp" -o "$work/dialog_path" $(pkg-config --cflags --libs vartel-avi)
found=$(env -u VARTEL_COMPRESSOR_DIALOG "$work/dialog_path") || true
[ "$found" = "$dialog" ] || fail "the installed library finds the compressor dialog at '$found', not $dialog"
cmake -S examples -B "$work/cmake" -G Ninja >/dev/null || fail "find_package(Vartel CONFIG) fails on the installed package"
cmake --build "$work/cmake" >/dev/null
"$work/cmake/host_frames" "$work/host.avi" >/dev/null
frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$work/host.avi")
[ "$frames" -ge 15 ] || fail "the host built with CMake wrote $frames pictures"

# Removed again, they leave none of their files.
installed >"$work/after"
mapfile -t added < <(comm -13 "$work/before" "$work/after")
$sudo apt-get purge -y "${added[@]}" >/dev/null
while read -r f; do
  if [ -e "$f" ] && [ ! -d "$f" ]; then fail "$f is left after the packages were purged"; fi
done <"$work/files"
if installed | grep -qxE 'libvartel-avi|avirec'; then fail "the packages are still installed after the purge"; fi
echo "check-packages: ${#debs[@]} packages install, run (avirec, man, dialog, hosts) and purge cleanly" \
  "(${#added[@]} packages added and removed: ${added[*]})"
