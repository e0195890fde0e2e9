#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
  libxcb1-dev libxcb-shm0-dev
  libjpeg62-turbo-dev libavcodec-dev libavutil-dev libswscale-dev libx264-dev
  ffmpeg xvfb xauth openbox x11-xserver-utils
  python3 python3-opencv
  clang clang-format
)

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${packages[@]}"
