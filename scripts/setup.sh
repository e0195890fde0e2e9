#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
  libxcb1-dev libxcb-shm0-dev libxcb-xfixes0-dev libxcb-randr0-dev libxcb-xtest0-dev
  libjpeg62-turbo-dev libavcodec-dev libavutil-dev libswscale-dev libx264-dev
  ffmpeg xvfb xauth openbox x11-xserver-utils
  python3 python3-opencv
  clang clang-format
  # The compressor chooser's window (GTK 3), and the keys its tests press.
  libgtk-3-dev xdotool libxcb-xtest0-dev
  # The Windows build and its tests under Wine (the mingw preset); the X
  # libraries are those Wine's X11 driver loads when they are there.
  g++-mingw-w64-x86-64 wine wine64 googletest
  libxrender1 libxrandr2 libxi6 libxcursor1 libxcomposite1 libxinerama1 libxfixes3 libxxf86vm1
  # Screen casts on Wayland (the module vartel-wayland.so): PipeWire, sd-bus,
  # the Wayland client library and its protocol scanner. Their tests run the
  # real stack: PipeWire and WirePlumber, the xdg-desktop-portal frontend over
  # a Python backend of the tests' own, a session bus, headless sway; the
  # bench reads the same stream with GStreamer.
  libpipewire-0.3-dev libsystemd-dev libwayland-dev libwayland-bin wayland-protocols
  pipewire pipewire-bin wireplumber xdg-desktop-portal dbus-daemon dbus-bin
  python3-dbus python3-gi gir1.2-glib-2.0 sway
  gstreamer1.0-tools gstreamer1.0-pipewire gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  # GStreamer decodes H.264 (avirec's default) only through its FFmpeg
  # plugin: what reads the files with GStreamer here needs it.
  gstreamer1.0-libav
  # Sound (the module vartel-sound.so links libpipewire, above): its tests run
  # PipeWire, WirePlumber and a null sink that pw-play plays into; FFmpeg's
  # pulse input (the sync bench) and Wine's sound driver reach PipeWire
  # through pipewire-pulse, which pactl drives.
  pipewire-pulse pulseaudio-utils
  # avirec's Wayland recordings are played back by mpv too (--vo=null).
  mpv
  # Readers of H.264 files with B-frames in the codec tests: GStreamer's
  # H.264 parser, and VLC's command line.
  gstreamer1.0-plugins-bad vlc-bin vlc-plugin-base
  # The Debian packages: dpkg-shlibdeps finds their dependencies; man finds
  # the installed page.
  dpkg-dev man-db
  # Files with sound are read by mediainfo as well.
  mediainfo
)

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${packages[@]}"
