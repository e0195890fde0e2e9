#!/usr/bin/env bash
# Quick start, tests: installs what is needed, builds in the dev preset
# (warnings are errors), the asan preset (AddressSanitizer and
# UndefinedBehaviorSanitizer) and the tsan preset (ThreadSanitizer), and runs
# every test in each. Suites that need a screen start their own Xvfb servers on
# free display numbers.
# Set VARTEL_PRESETS to choose the presets, e.g. VARTEL_PRESETS="dev".
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
for preset in ${VARTEL_PRESETS:-dev asan tsan}; do
  echo "==> preset $preset"
  cmake --preset "$preset"
  cmake --build "build/$preset" -j "$jobs"
  ctest --test-dir "build/$preset" --output-on-failure -j "$jobs" --timeout 600
  if [ "$preset" = dev ]; then bash scripts/check-install.sh "build/$preset"; fi
done
# A short run of each fuzz target on its seed corpus (clang's libFuzzer).
bash fuzz/run.sh "${VARTEL_FUZZ_SECONDS:-10}"
