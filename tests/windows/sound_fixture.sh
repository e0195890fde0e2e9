#!/usr/bin/env bash
# The sound the Windows tests record under Wine: PipeWire, WirePlumber and
# pipewire-pulse (which Wine's PulseAudio driver reaches) in a runtime folder
# and session bus of their own, a null sink made the default output, and a
# continuous 1 kHz tone of amplitude 8000 playing into it.
#
#   sound_fixture.sh start STATE   starts it all; the PulseAudio server is then
#                                  unix:STATE/runtime/pulse/native
#   sound_fixture.sh stop STATE    ends it
set -euo pipefail
command=${1:?usage: sound_fixture.sh start|stop STATE}
state=${2:?usage: sound_fixture.sh start|stop STATE}
mkdir -p "$state"
state=$(cd "$state" && pwd)
sink=vartel-wine-sink

case "$command" in
  start)
    bash "$0" stop "$state"
    rm -rf "$state/runtime"
    mkdir -p "$state/runtime" "$state/home"
    chmod 0700 "$state/runtime"
    # One process group under the session bus, so that stop ends it whole.
    cat >"$state/session.sh" <<SESSION
export XDG_RUNTIME_DIR="$state/runtime" HOME="$state/home"
pipewire >"$state/pipewire.log" 2>&1 &
until [ -S "$state/runtime/pipewire-0" ]; do sleep 0.1; done
wireplumber >"$state/wireplumber.log" 2>&1 &
pipewire-pulse >"$state/pipewire-pulse.log" 2>&1 &
wait
SESSION
    setsid env -i PATH=/usr/bin:/bin dbus-run-session -- bash "$state/session.sh" >"$state/session.log" 2>&1 &
    echo $! >"$state/session.pid"
    export XDG_RUNTIME_DIR="$state/runtime" HOME="$state/home"
    for _ in $(seq 200); do
      if [ -S "$state/runtime/pulse/native" ] && pw-cli ls Metadata 2>/dev/null | grep -q '"default"'; then break; fi
      sleep 0.1
    done
    pw-cli create-node adapter "{ factory.name=support.null-audio-sink node.name=$sink node.description=\"Vartel test sink\" media.class=Audio/Sink object.linger=1 audio.rate=48000 audio.position=[FL FR] }" >/dev/null
    for _ in $(seq 200); do
      if pactl info 2>/dev/null | grep -q "Default Sink: $sink"; then break; fi
      sleep 0.1
    done
    pactl info | grep -q "Default Sink: $sink" || { echo "sound_fixture.sh: the sink is not the default output" >&2; exit 1; }
    # audiotestsrc's volume is the amplitude as a share of full scale.
    setsid gst-launch-1.0 -q audiotestsrc wave=sine freq=1000 volume=0.244148 \
      ! audio/x-raw,format=S16LE,rate=48000,channels=2 ! pipewiresink target-object=$sink \
      >"$state/player.log" 2>&1 &
    echo $! >"$state/player.pid"
    ;;
  stop)
    for f in player session; do
      if [ -s "$state/$f.pid" ]; then
        pid=$(cat "$state/$f.pid")
        kill -- -"$pid" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -9 -- -"$pid" 2>/dev/null || true
        rm -f "$state/$f.pid"
      fi
    done
    ;;
  *)
    echo "sound_fixture.sh: unknown command $command" >&2
    exit 2
    ;;
esac
