#!/usr/bin/env bash
# The Windows tests' machine: an Xvfb display and a Wine prefix of their own,
# both kept in one state folder of the build tree.
#
#   wine.sh start STATE       starts Xvfb on a free display number, makes the
#                             prefix (once) and starts its wineserver
#   wine.sh run STATE EXE ... runs a Windows program there (ctest's emulator)
#   wine.sh stop STATE        ends the wineserver and Xvfb, and prints the
#                             processor time they used
#
# The prefix is 64-bit only, its desktop is a virtual one of the screen's size
# (so that windows are placed, moved and maximised by Wine itself, as on
# Windows, with no window manager), and nothing reaches the network or the
# user's desktop: Mono and Gecko are not installed, menus and file
# associations are not made. Works as root and without standard input.
set -euo pipefail

command=${1:?usage: wine.sh start|run|stop STATE [EXE ARGS...]}
state=${2:?usage: wine.sh start|run|stop STATE [EXE ARGS...]}
shift 2
mkdir -p "$state"
state=$(cd "$state" && pwd)

screen=1024x768
export WINEPREFIX="$state/prefix"
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# Wine's own files (fonts, caches) stay in the state folder too.
export XDG_CACHE_HOME="$state/cache"
export XDG_DATA_HOME="$state/data"
export XDG_CONFIG_HOME="$state/config"

display() {
  [ -s "$state/display" ] || { echo "wine.sh: no display; run 'wine.sh start' first" >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$state/display")"
}

# Processor seconds (user + system) a process has used so far.
cpu_seconds() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || { echo 0; return; }
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  awk -v u="${12}" -v s="${13}" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.1f", (u + s) / hz }'
}

case "$command" in
  start)
    if [ -s "$state/xvfb.pid" ] && kill -0 "$(cat "$state/xvfb.pid")" 2>/dev/null; then
      "$0" stop "$state" >/dev/null || true
    fi
    rm -f "$state/display" "$state/xvfb.pid"
    # Xvfb picks a free display number and writes it to fd 3 once it listens.
    Xvfb -displayfd 3 -screen 0 "${screen}x24" -nolisten tcp -noreset 3>"$state/display" \
      </dev/null >"$state/xvfb.log" 2>&1 &
    echo $! >"$state/xvfb.pid"
    for _ in $(seq 600); do [ -s "$state/display" ] && break; sleep 0.1; done
    [ -s "$state/display" ] || { echo "wine.sh: Xvfb did not start:" >&2; cat "$state/xvfb.log" >&2; exit 1; }
    display
    # The marker names what the prefix holds, so that a prefix made before a
    # setting was added is made again.
    if [ ! -f "$state/prefix-ready-2" ]; then
      rm -rf "$WINEPREFIX"
      wineboot --init </dev/null >"$state/wineboot.log" 2>&1
      wineserver --wait
      width=${screen%x*} height=${screen#*x}
      wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f </dev/null >>"$state/wineboot.log" 2>&1
      wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d "${width}x${height}" /f </dev/null \
        >>"$state/wineboot.log" 2>&1
      # A crash ends the program at once instead of waiting on a dialog, so
      # that a test that crashes fails then.
      wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f </dev/null \
        >>"$state/wineboot.log" 2>&1
      wineserver --wait
      touch "$state/prefix-ready-2"
    fi
    # One server for every test program, instead of one started (and its
    # prefix loaded) per program; and the desktop and Wine's services started
    # now, so that no test program starts them. Whatever Wine starts keeps
    # the output of the program that started it open, and ctest waits for
    # the output of a test to close.
    # A server left by an earlier run (and its desktop, on a display gone now) ends first.
    wineserver --kill </dev/null >/dev/null 2>&1 || true
    wineserver --wait </dev/null >/dev/null 2>&1 || true
    wineserver --persistent </dev/null >>"$state/wine.log" 2>&1
    wine explorer.exe "/desktop=Default,$screen" </dev/null >>"$state/wine.log" 2>&1 &
    wine cmd.exe /c exit </dev/null >>"$state/wine.log" 2>&1
    echo "wine.sh: display $DISPLAY, prefix $WINEPREFIX"
    ;;
  run)
    display
    exec wine "$@" </dev/null
    ;;
  stop)
    xvfb=$(cat "$state/xvfb.pid" 2>/dev/null || true)
    # Every process of this prefix (the server, the desktop, Wine's services)
    # names it in its environment.
    wine_cpu=0
    for pid in $(pgrep -U "$(id -u)" . 2>/dev/null || true); do
      if { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX"; then
        wine_cpu=$(awk -v a="$wine_cpu" -v b="$(cpu_seconds "$pid")" 'BEGIN { print a + b }')
      fi
    done
    echo "wine.sh: processor time left running: Wine's server and services ${wine_cpu} s, Xvfb $(cpu_seconds "${xvfb:-0}") s"
    wineserver --kill 2>/dev/null || true
    if [ -n "$xvfb" ]; then
      kill "$xvfb" 2>/dev/null || true
      for _ in $(seq 100); do kill -0 "$xvfb" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$xvfb" 2>/dev/null || true
    fi
    rm -f "$state/display" "$state/xvfb.pid"
    ;;
  *)
    echo "wine.sh: unknown command $command" >&2
    exit 2
    ;;
esac
