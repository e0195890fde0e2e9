#!/usr/bin/env bash
# Runs a Wayland suite's test program in a session of its own, as an
# unprivileged user: sway refuses to run as root, and PipeWire, the portal and
# the bus belong to one user. ctest runs every test case through this script
# (the test program's emulator), each case in a fresh session.
#
#   run_as_user.sh BUILD_DIR TEST_PROGRAM [ARGS...]
#
# (bench/wayland/run runs its session script the same way, naming the further
# programs to copy in VARTEL_WAYLAND_FILES, separated by colons.)
#
# As root it makes a private folder owned by `nobody`, copies the test program,
# the build's libraries (the platform library, the Wayland and sound modules,
# ...) and the suite's fixtures into it (the build tree may lie where `nobody`
# cannot read), and runs the program there as `nobody`; as any other user it
# does the same as that user. The session: a runtime folder (XDG_RUNTIME_DIR,
# mode 0700), a home and XDG folders of its own, and a session bus of its own
# (dbus-run-session with a configuration whose only activatable service is the
# portal's permission store, so that no real portal or desktop service starts
# by itself). The test program starts PipeWire, WirePlumber, the portal, sway
# and the fixtures itself. Everything is removed at the end; the program's exit
# code is this script's.
set -euo pipefail
build=$1
program=$2
shift 2

# Listing the tests needs no session.
for arg in "$@"; do
  if [ "$arg" = "--gtest_list_tests" ]; then exec "$program" "$@"; fi
done

root=$(mktemp -d /tmp/vartel-wayland.XXXXXX)
# The test program's children die with it (they are started with a parent-death
# signal), and the bus takes its activated services with it.
cleanup() { rm -rf "$root"; }
trap cleanup EXIT
mkdir -p "$root/bin" "$root/runtime" "$root/home" "$root/services" "$root/work"
cp "$program" "$root/bin/"
find "$build/src" -maxdepth 3 \( -name 'lib*.so*' -o -name 'vartel-*.so' \) -exec cp -a {} "$root/bin/" \;
fixtures=$(dirname "$program")
for f in pw_test_source wl_colour_client portal_backend.py clapper clapper_offsets.py; do
  if [ -e "$fixtures/$f" ]; then cp "$fixtures/$f" "$root/bin/"; fi
done
if [ -x "$build/tools/avirec/avirec" ]; then cp "$build/tools/avirec/avirec" "$root/bin/"; fi
IFS=: read -r -a extra <<<"${VARTEL_WAYLAND_FILES:-}"
for f in "${extra[@]}"; do
  if [ -n "$f" ]; then cp "$f" "$root/bin/"; fi
done
cat >"$root/services/org.freedesktop.impl.portal.PermissionStore.service" <<EOF
[D-BUS Service]
Name=org.freedesktop.impl.portal.PermissionStore
Exec=/usr/libexec/xdg-permission-store
EOF
cat >"$root/session.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$root/runtime</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$root/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
chmod 0700 "$root/runtime"
as=()
if [ "$(id -u)" -eq 0 ]; then
  chown -R nobody:nogroup "$root"
  as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
chmod 0755 "$root"
name=$(basename "$program")
set +e
"${as[@]}" env -i \
  PATH=/usr/local/bin:/usr/bin:/bin \
  HOME="$root/home" \
  XDG_RUNTIME_DIR="$root/runtime" \
  XDG_DATA_HOME="$root/home/data" XDG_CONFIG_HOME="$root/home/config" \
  XDG_STATE_HOME="$root/home/state" XDG_CACHE_HOME="$root/home/cache" \
  VARTEL_WAYLAND_ROOT="$root" \
  LD_LIBRARY_PATH="$root/bin" \
  CI="${CI:-}" \
  ASAN_OPTIONS="${ASAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" TSAN_OPTIONS="${TSAN_OPTIONS:-}" \
  dbus-run-session --config-file="$root/session.conf" -- "$root/bin/$name" "$@"
status=$?
set -e
exit $status
