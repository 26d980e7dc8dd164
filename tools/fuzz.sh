#!/bin/bash
# `make fuzz`: builds every target of tests/fuzz with clang (libFuzzer, ASan, UBSan) in its own
# build folder and runs each for FUZZ_SECONDS on all cores, starting from the seeds in
# tests/fuzz/corpus/<target>/. New inputs go to <build>/corpus/<target>/, failures to
# <build>/crashes/<target>/ (copy a failing input into the seed folder once it is fixed).
# Before fuzzing a target, every seed of its folder is replayed alone, as a replay of the corpus
# does it: a seed that fails or takes SEED_SECONDS (2) or more is a finding too.
set -euo pipefail
BUILD=${1:-build-fuzz}
SECONDS_PER_TARGET=${2:-60}
JOBS=${3:-$(nproc)}
ROOT=$(cd "$(dirname "$0")/.." && pwd)

if ! command -v clang++ >/dev/null || ! echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
        clang++ -x c++ -fsanitize=fuzzer -o /dev/null - 2>/dev/null; then
    apt-get update -qq
    apt-get install -y -qq clang
    version=$(clang++ --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p')
    apt-get install -y -qq "libclang-rt-${version}-dev" || true
fi

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVANE_FUZZ=ON -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target fuzz_targets

mkdir -p "$BUILD/tmp"
export TMPDIR=$(cd "$BUILD/tmp" && pwd)
SEED_SECONDS=${SEED_SECONDS:-2}
status=0
printf '%-14s %12s %8s %8s %8s %s\n' target executions edges features findings 'seed findings'
for source in "$ROOT"/tests/fuzz/*_fuzz.cpp; do
    binary=$(basename "$source" .cpp)
    target=${binary%_fuzz}
    corpus="$BUILD/corpus/$target"
    crashes="$BUILD/crashes/$target"
    mkdir -p "$corpus" "$crashes"
    log="$BUILD/$target.log"
    seed_log="$BUILD/$target.seeds.log"
    : >"$seed_log"
    slow=()
    for seed in "$ROOT/tests/fuzz/corpus/$target"/*; do
        [ -f "$seed" ] || continue
        start=$(date +%s%N)
        seed_status=0
        "$BUILD/$binary" -runs=1 -rss_limit_mb=2048 -timeout=10 -artifact_prefix="$crashes/" "$seed" \
            >>"$seed_log" 2>&1 || seed_status=$?
        milliseconds=$((($(date +%s%N) - start) / 1000000))
        if [ "$seed_status" -ne 0 ]; then
            slow+=("$(basename "$seed") (failed, status $seed_status)")
        elif [ "$milliseconds" -ge $((SEED_SECONDS * 1000)) ]; then
            slow+=("$(basename "$seed") ($((milliseconds / 1000)).$(printf '%03d' $((milliseconds % 1000))) s)")
        fi
    done
    "$BUILD/$binary" -fork="$JOBS" -ignore_crashes=1 -max_total_time="$SECONDS_PER_TARGET" \
        -rss_limit_mb=2048 -timeout=10 -artifact_prefix="$crashes/" -print_final_stats=1 \
        "$corpus" "$ROOT/tests/fuzz/corpus/$target" >"$log" 2>&1 || true
    executions=$(grep -o 'exec/s: [0-9]*' "$log" | tail -1 || true)
    last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
    runs=$(sed -n 's/^#\([0-9]*\).*/\1/p' <<<"$last")
    edges=$(sed -n 's/.*cov: \([0-9]*\).*/\1/p' <<<"$last")
    features=$(sed -n 's/.*ft: \([0-9]*\).*/\1/p' <<<"$last")
    findings=$(find "$crashes" -type f | wc -l)
    printf '%-14s %12s %8s %8s %8s %s\n' "$target" "${runs:-?}" "${edges:-?}" "${features:-?}" "$findings" \
        "${#slow[@]}${slow[*]:+: ${slow[*]}}"
    [ "$findings" -eq 0 ] && [ "${#slow[@]}" -eq 0 ] || status=1
done
exit $status
