#!/usr/bin/env bash
# Quick start, tests: installs what is needed, builds in the dev preset
# (warnings are errors), the asan preset (AddressSanitizer and
# UndefinedBehaviorSanitizer) and the tsan preset (ThreadSanitizer), and runs
# every test in each. Suites that need a screen start their own Xvfb servers on
# free display numbers. Then the mingw preset: the Windows DLLs, cross-built,
# and their tests run under Wine (in a prefix and on an Xvfb display of their
# own, in build/mingw). Two presets are built and not run, to catch what only
# Clang accepts or refuses: clang (with the thread-safety analysis of the
# locks) and mingw-clang (the Windows DLLs); their tests are the same code the
# others run. After the dev preset: the install check, and the Debian packages
# installed on this machine and removed again.
# Set VARTEL_PRESETS to choose the presets, e.g. VARTEL_PRESETS="dev".
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
# Processor seconds used so far by this shell's finished children.
children_cpu() { awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.0f", ($14 + $15) / hz }' /proc/$$/stat; }
for preset in ${VARTEL_PRESETS:-dev asan tsan clang mingw mingw-clang}; do
  echo "==> preset $preset"
  started=$SECONDS cpu=$(children_cpu)
  cmake --preset "$preset"
  cmake --build "build/$preset" -j "$jobs"
  case "$preset" in
    clang | mingw-clang) ;;  # built only
    *) ctest --test-dir "build/$preset" --output-on-failure -j "$jobs" --timeout 600 ;;
  esac
  if [ "$preset" = dev ]; then
    bash scripts/check-install.sh "build/$preset"
    # The Debian packages, built, installed with apt-get, tried and purged.
    bash scripts/check-packages.sh
  fi
  if [ "$preset" = mingw ]; then
    # Wine's server and services and Xvfb run apart from ctest; the fixture's
    # last step reports their processor time.
    grep -ho 'wine.sh: processor time.*' "build/$preset/Testing/Temporary/LastTest.log" || true
  fi
  echo "==> preset $preset: $((SECONDS - started)) s, $(($(children_cpu) - cpu)) s of processor time"
done
# A short run of each fuzz target on its seed corpus (clang's libFuzzer).
bash fuzz/run.sh "${VARTEL_FUZZ_SECONDS:-10}"
