#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer
# (warnings are errors here) and runs every test suite (the bench smoke runs among them); then
# builds the fuzz targets with clang in build-fuzz and runs each for a short while on its seeds
# (label fuzz), and builds the suites without windows with ThreadSanitizer in build-tsan and runs
# them (label tsan). Each extra tree builds only what its run needs.
#
# Arguments go to ctest; with arguments the fuzz and ThreadSanitizer runs happen only when they
# name the label fuzz or tsan. Every run goes on after a failure; the end lists every skipped
# test with its reason and the ten slowest suites, and the exit status is that of all the runs.
# NEVRA_TEST_TIME_SCALE (a whole number) stretches every test deadline and ctest time limit.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
results="$PWD/build-test/test-results"
failed=0
phases=()

# phase NAME COMMAND...: runs one step and keeps its time for the closing lines.
phase() {
    local name=$1 start=$SECONDS
    shift
    "$@" || failed=1
    phases+=("$(printf '%6d s  %s' $((SECONDS - start)) "$name")")
}

# suites RUN TREE CTEST-ARGS...: one ctest run, its results kept as RUN.xml. The whole output of
# a passed suite is kept too: it holds the reasons of the cases it skipped.
suites() {
    local run=$1 tree=$2
    shift 2
    ctest --test-dir "$tree" --output-on-failure -j "$jobs" --test-output-size-passed 1000000 \
          --output-junit "$results/$run.xml" "$@"
}

ARGS="$*"
wants() {  # wants LABEL: whether the extra run of that label belongs to this test command
    [[ -z "$ARGS" || " $ARGS " == *"$1"* ]]
}

bash scripts/install-deps.sh
cmake -S . -B build-test -G Ninja -DNEVRA_SANITIZE=ON -DNEVRA_WERROR=ON \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
start=$SECONDS
cmake --build build-test -j "$jobs"
phases+=("$(printf '%6d s  %s' $((SECONDS - start)) "build (sanitizers)")")
rm -rf "$results"
mkdir -p "$results"
phase "suites" suites main build-test "$@"

if wants fuzz; then
    # Only the fuzz targets and what they link are built in this tree.
    cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
          -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNEVRA_FUZZ=ON -DNEVRA_BUILD_TESTS=OFF \
          -DNEVRA_BUILD_BENCH=OFF >/dev/null
    phase "build (fuzz)" cmake --build build-fuzz --target nevra_fuzz_targets -j "$jobs"
    phase "fuzz" suites fuzz build-fuzz -L fuzz
fi

if wants tsan; then
    # Only the suites without windows, and the programs they start, are built in this tree. As
    # in the fuzz tree, clang's own warnings do not stop it: the main build holds that line.
    cmake -S . -B build-tsan -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
          -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNEVRA_TSAN=ON -DNEVRA_WERROR=OFF \
          -DNEVRA_BUILD_BENCH=OFF >/dev/null
    phase "build (tsan)" cmake --build build-tsan --target nevra_tsan_suites -j "$jobs"
    phase "tsan" suites tsan build-tsan -L tsan
fi

echo
echo "time of each step:"
printf '%s\n' "${phases[@]}"
runs=()
for file in "$results"/*.xml; do
    [[ -e "$file" ]] && runs+=("$(basename "$file" .xml)=$file")
done
/usr/bin/python3 scripts/testsummary.py "${runs[@]}"
exit "$failed"
