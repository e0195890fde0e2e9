#!/usr/bin/env bash
# Quick start, main job: installs what is needed, builds, and records a few
# seconds of a moving test pattern into out/ as a real AVI file.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release
cmake --build build/release --target avirec
mkdir -p out
./build/release/tools/avirec/avirec demo out/
