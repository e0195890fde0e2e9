#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a while on its seed corpus.
#   fuzz/run.sh [SECONDS] [TARGET...]   SECONDS per target, 60 by default
# New inputs go to build/fuzz/corpus/<target>; findings to build/fuzz/findings/<target>.
# Exits non-zero when a target finds a crash, a leak or a hang.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=(fuzz_runlength fuzz_repair fuzz_fileinfo fuzz_recorder); fi
build=$PWD/build/fuzz
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g"
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
[ -d fuzz/corpus/fuzz_repair ] || bash fuzz/make_corpus.sh
status=0
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t" "$build/findings/$t"
  echo "==> $t for ${seconds}s"
  # The first folder takes the new inputs; the seeds stay as they are.
  if ! "$build/$t" "$build/corpus/$t" "$PWD/fuzz/corpus/$t" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=4096 -max_len=65536 -print_final_stats=1 -artifact_prefix="$build/findings/$t/" \
      2> "$build/$t.log"; then
    status=1
    echo "$t found something: see $build/$t.log and $build/findings/$t" >&2
  fi
  grep -E "^stat::(number_of_executed_units|peak_rss_mb)|^Done " "$build/$t.log" || true
done
exit $status
