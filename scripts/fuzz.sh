#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz/ (AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs them all at once, each for SECONDS (default 60) from its seed corpus in tests/fuzz/.
# Fails if any of them crashes, breaks a property, leaks or hangs; its input is kept in
# build-fuzz/runs/NAME/ and the log's end printed.
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

scripts/install-packages.sh cmake clang libclang-rt-dev libboost-dev
cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=/usr/bin/clang -DCMAKE_CXX_COMPILER=/usr/bin/clang++ \
      -DQUORIL_FUZZ=ON -DQUORIL_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-fuzz -j "$(nproc)" --target fuzzers

names=(request_head path_mapping response_head)
runs=build-fuzz/runs
rm -rf "$runs"
pids=()
for name in "${names[@]}"; do
    mkdir -p "$runs/$name/corpus"
    # New inputs go to the run's own corpus; the seeds are only read.
    build-fuzz/fuzz/${name}_fuzzer -max_total_time="$seconds" -max_len=8192 -timeout=10 \
        -dict=tests/fuzz/http.dict -artifact_prefix="$runs/$name/" -print_final_stats=1 \
        "$runs/$name/corpus" "tests/fuzz/corpus/$name" >"$runs/$name/log" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!names[@]}"; do
    name=${names[$i]}
    if wait "${pids[$i]}"; then
        echo "fuzz $name: clean, $(sed -n 's/^stat::number_of_executed_units: *//p' "$runs/$name/log") executions in ${seconds} s"
    else
        failed=1
        echo "fuzz $name: FAULT (input kept in $runs/$name/)"
        tail -n 40 "$runs/$name/log"
    fi
done
exit $failed
