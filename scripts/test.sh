#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer
# (warnings are errors here) and runs every test suite (the bench smoke runs among them). Beside
# those suites it builds the fuzz targets with clang in build-fuzz and the suites without windows
# with ThreadSanitizer in build-tsan, each tree only what its run needs, and runs each as soon as
# it is built: each fuzz target for a short while on its seeds (label fuzz), the ThreadSanitizer
# suites (label tsan). Their output is shown once the main suites have ended.
#
# Arguments go to ctest. Arguments that choose suites (-R, -L, -I) bring the fuzz and
# ThreadSanitizer runs only when they name the label fuzz or tsan; arguments that only leave
# suites out (-E, -LE) or say how ctest runs keep them, and what they leave out is left out of
# them too. Every run goes on after a failure; the end lists every skipped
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

# suites RUN TREE CTEST-ARGS...: one ctest run, its results kept as RUN.xml, with parallel (all
# the processors unless set) suites side by side. The whole output of a passed suite is kept too:
# it holds the reasons of the cases it skipped.
suites() {
    local run=$1 tree=$2
    shift 2
    ctest --test-dir "$tree" --output-on-failure -j "${parallel:-$jobs}" --test-output-size-passed 1000000 \
          --output-junit "$results/$run.xml" "$@"
}

ARGS="$*"
# What the arguments ask of ctest: the name patterns that choose suites and those that leave
# suites out, what the arguments that choose suites say (none: choices is empty), and the
# arguments that leave out.
chosen=() excluded=() exclusions=() choices=
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
    value=${args[i + 1]:-}
    case ${args[i]} in
        -R | --tests-regex) chosen+=("$value") choices+=" $value " i=$((i + 1)) ;;
        -L | --label-regex | -I | --tests-information) choices+=" $value " i=$((i + 1)) ;;
        -E | --exclude-regex) excluded+=("$value") exclusions+=(-E "$value") i=$((i + 1)) ;;
        -LE | --label-exclude) exclusions+=(-LE "$value") i=$((i + 1)) ;;
    esac
done
leaves_out() {  # leaves_out NAME: whether an -E pattern matches the suite's name
    local pattern
    for pattern in "${excluded[@]}"; do
        [[ $1 =~ $pattern ]] && return 0
    done
    return 1
}
names_demo() {  # whether an -R pattern names the demonstration's test
    local pattern
    for pattern in "${chosen[@]}"; do
        [[ $pattern == *whole_system_demo* ]] && return 0
    done
    return 1
}
# The demonstration's test plays a desktop user who runs the demonstration through sudo: without
# root it could only skip, after the whole build. Only arguments that would run it are refused;
# -E whole_system_demo runs everything else.
if [[ $EUID -ne 0 ]] && names_demo && ! leaves_out whole_system_demo_test; then
    echo "whole_system_demo_test needs root (it makes a desktop user of its own, who runs the demonstration" \
        "through sudo): sudo bash scripts/test.sh $ARGS" >&2
    exit 1
fi
# Run as root in a checkout of another user (through sudo), what the run writes there (the build
# trees, the tests' Python caches) goes back to that user however the run ends.
owner=$(stat -c %u:%g .)
if [[ $EUID -eq 0 && ${owner%%:*} != 0 ]]; then
    trap 'find . -xdev -uid 0 -exec chown -h "$owner" {} + 2>/dev/null || true' EXIT
fi
wants() {  # wants LABEL: whether the extra run of that label belongs to this test command
    local pattern i
    for ((i = 0; i < ${#exclusions[@]}; i += 2)); do
        pattern=${exclusions[i + 1]}
        [[ ${exclusions[i]} == -LE && $1 =~ $pattern ]] && return 1
    done
    [[ -z $choices || $choices == *"$1"* ]]
}

bash scripts/install-deps.sh
cmake -S . -B build-test -G Ninja -DNEVRA_SANITIZE=ON -DNEVRA_WERROR=ON \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
start=$SECONDS
cmake --build build-test -j "$jobs"
phases+=("$(printf '%6d s  %s' $((SECONDS - start)) "build (sanitizers)")")
rm -rf "$results"
mkdir -p "$results"

# The extra trees: the fuzz targets (clang, AddressSanitizer and libFuzzer) and the suites
# without windows (clang, ThreadSanitizer), each building only what its run needs. As in the fuzz
# tree, clang's own warnings do not stop the ThreadSanitizer tree: the main build holds that line.
extra=()
if wants fuzz; then
    cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
          -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNEVRA_FUZZ=ON -DNEVRA_BUILD_TESTS=OFF \
          -DNEVRA_BUILD_BENCH=OFF >/dev/null
    extra+=(fuzz)
fi
if wants tsan; then
    cmake -S . -B build-tsan -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
          -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNEVRA_TSAN=ON -DNEVRA_WERROR=OFF \
          -DNEVRA_BUILD_BENCH=OFF >/dev/null
    extra+=(tsan)
fi
declare -A target=([fuzz]=nevra_fuzz_targets [tsan]=nevra_tsan_suites)

# They build and run beside the main suites, the builds at a lower priority: the suites spend
# much of their time waiting for windows, processes and the network, and the builds take what the
# suites leave. Each build's and run's output goes to a log, shown once the main suites have ended.
builder=
if ((${#extra[@]} > 0)); then
    set -m  # the builder gets a process group of its own, to be given its full priority back
    (
        for run in "${extra[@]}"; do
            begin=$SECONDS
            if ! nice -n 10 cmake --build "build-$run" --target "${target[$run]}" -j "$jobs" \
                    >"$results/build-$run.log" 2>&1; then
                echo failed >"$results/build-$run.failed"
            fi
            echo $((SECONDS - begin)) >"$results/build-$run.seconds"
            if [[ -e "$results/build-$run.failed" ]]; then
                continue
            fi
            # Half the processors, since the main suites run too: two sanitizers' suites at once
            # each take their own share of memory.
            begin=$SECONDS
            if ! parallel=$(((jobs + 1) / 2)) suites "$run" "build-$run" -L "$run" "${exclusions[@]}" \
                    >"$results/$run.log" 2>&1; then
                echo failed >"$results/$run.failed"
            fi
            echo $((SECONDS - begin)) >"$results/$run.seconds"
        done
    ) &
    builder=$!
    set +m
    # Its process group is out of the terminal's reach: an interrupted run takes it along.
    trap 'kill -TERM -- -"$builder" 2>/dev/null; exit 130' INT TERM
fi
phase "suites" suites main build-test "$@"
if [[ -n "$builder" ]]; then
    # What is left to build no longer takes second place (only root may raise a priority).
    renice -n 0 -g "$builder" >/dev/null 2>&1 || true
    wait "$builder" || true
fi

for run in "${extra[@]}"; do
    phases+=("$(printf '%6s s  %s' "$(cat "$results/build-$run.seconds" 2>/dev/null || echo '?')" \
                "build ($run, beside the suites)")")
    if [[ -e "$results/build-$run.failed" ]]; then
        echo "the $run tree did not build:"
        tail -n 60 "$results/build-$run.log"
        failed=1
        continue
    fi
    echo
    echo "the $run run, beside the suites:"
    cat "$results/$run.log"
    if [[ -e "$results/$run.failed" ]]; then
        failed=1
    fi
    phases+=("$(printf '%6s s  %s' "$(cat "$results/$run.seconds" 2>/dev/null || echo '?')" \
                "$run (beside the suites)")")
done

echo
echo "time of each step:"
printf '%s\n' "${phases[@]}"
runs=()
for file in "$results"/*.xml; do
    [[ -e "$file" ]] && runs+=("$(basename "$file" .xml)=$file")
done
/usr/bin/python3 scripts/testsummary.py "${runs[@]}"
exit "$failed"
