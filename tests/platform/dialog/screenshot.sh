#!/usr/bin/env bash
# Makes docs/compressor-dialog.png, the README's picture of the compressor
# chooser's window: the window test under a window manager runs on an Xvfb
# server of its own (openbox, H.264 chosen, its quality moved up) and keeps its
# screenshot. Usage: tests/platform/dialog/screenshot.sh [BUILD-DIR], with a
# build that has the tests (default build/dev).
set -euo pipefail
cd "$(dirname "$0")/../../.."
build=${1:-build/dev}
cmake --build "$build" --target dialog_window_tests
mkdir -p docs
VARTEL_DIALOG_SCREENSHOT="$PWD/docs/compressor-dialog.png" \
  "$build/tests/platform/dialog/dialog_window_tests" --gtest_filter='WindowChooserTest.UnderAWindowManager'
echo "screenshot.sh: wrote docs/compressor-dialog.png"
