#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer
# (warnings are errors here) and runs every test suite (the bench smoke runs among them). It also
# builds the fuzz targets with clang in build-fuzz and the suites without windows with
# ThreadSanitizer in build-tsan, each tree only what its run needs, and runs them: each fuzz
# target for a short while on its seeds (label fuzz), the ThreadSanitizer suites (label tsan).
# Those side trees build while the main suites run, on the processor time the suites leave; their
# runs go beside the main suites only where processors are left over for them, and after the main
# suites otherwise.
#
# Arguments go to ctest. Arguments that choose suites (-R, -L, -I) bring the fuzz and
# ThreadSanitizer runs only when they name the label fuzz or tsan; arguments that only leave
# suites out (-E, -LE) or say how ctest runs keep them, and what they leave out is left out of
# them too. Every run goes on after a failure; the end lists every skipped
# test with its reason and the ten slowest suites, and the exit status is that of all the runs.
# Interrupted (Ctrl-C, SIGTERM, a closed terminal), it takes every build and run it started along
# and ends with 130.
# NEVRA_TEST_TIME_SCALE (a whole number) stretches every test deadline and ctest time limit.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
results="$PWD/build-test/test-results"
failed=0
phases=()

# Every build and run goes in a process group of its own, its input away from the terminal: the
# terminal's Ctrl-C, a SIGTERM or a closed terminal reaches this script, which hands the signal on
# to each group, ends what stays after a while and ends with 130, also when the side runs have
# ended already.
groups=()
interrupted() {
    local signal=$1 group waited
    trap '' INT TERM HUP
    for group in "${groups[@]}"; do
        kill -s "$signal" -- "-$group" 2>/dev/null || true
    done
    for group in "${groups[@]}"; do
        for ((waited = 0; waited < 100; waited++)); do
            kill -0 -- "-$group" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL -- "-$group" 2>/dev/null || true
    done
    exit 130
}
trap 'interrupted INT' INT
trap 'interrupted TERM' TERM
trap 'interrupted HUP' HUP
# apart COMMAND...: starts the command in a process group of its own; its leader is $!.
apart() {
    set -m
    "$@" </dev/null &
    set +m
    groups+=("$!")
}
# step COMMAND...: runs the command apart and waits for it, with its status.
step() {
    apart "$@"
    wait "$!"
}

# phase NAME COMMAND...: runs one step and keeps its time for the closing lines.
phase() {
    local name=$1 start=$SECONDS
    shift
    step "$@" || failed=1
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
# What the arguments ask of ctest: what the arguments that choose suites say (none: choices is
# empty), and the arguments that leave out.
exclusions=() choices=
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
    value=${args[i + 1]:-}
    case ${args[i]} in
        -R | --tests-regex | -L | --label-regex | -I | --tests-information) choices+=" $value " i=$((i + 1)) ;;
        -E | --exclude-regex) exclusions+=(-E "$value") i=$((i + 1)) ;;
        -LE | --label-exclude) exclusions+=(-LE "$value") i=$((i + 1)) ;;
    esac
done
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
# The demonstration's test plays a desktop user who runs the demonstration through sudo: without
# root it could only skip, after the whole build. Arguments that choose it (ctest itself tells,
# by its name or its label) are refused; -E whole_system_demo runs everything else, and without
# arguments that choose suites it skips among the rest.
if [[ $EUID -ne 0 && -n $choices ]] && [[ $(ctest --test-dir build-test -N "$@" 2>/dev/null) =~ \
        (^|$'\n')\ *Test\ +#[0-9]+:\ whole_system_demo_test($'\n'|$) ]]; then
    echo "whole_system_demo_test needs root (it makes a desktop user of its own, who runs the demonstration" \
        "through sudo): sudo bash scripts/test.sh $ARGS" >&2
    exit 1
fi
start=$SECONDS
step cmake --build build-test -j "$jobs"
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

# The side trees build while the main suites run, at the idle scheduling class (with the lowest
# priority and idle disk access where that class is missing): they take only the processor time
# the suites leave, which is much, since the suites wait for windows, processes and the network.
# Their runs cannot take second place so (their suites have deadlines of their own): they go
# beside the main suites only where processors are left over for them. The main run keeps four:
# the whole-system run and the demonstration's test, started first and running beside all the
# others, each keep about two busy with their programs under AddressSanitizer, their X server and
# the simulated phone, and their steps must answer within their callers' deadlines. A side run
# beside them needs at least four more (two sanitized suites at once, each with its threads), so
# on eight processors or more the side runs go beside on what is left over, and on fewer they go
# after the main suites, with every processor.
reserved=4
beside=0
if ((jobs >= 2 * reserved)); then
    beside=1
fi
spare=$((jobs - reserved))
idle() {  # idle COMMAND...: the command on the processor time and disk access that others leave
    if [[ -e $results/suites.ended ]]; then
        "$@"
    elif chrt --idle 0 true 2>/dev/null; then
        chrt --idle 0 ionice -c 3 nice -n 19 "$@"
    else
        ionice -c 3 nice -n 19 "$@"
    fi
}
# lift BUILDER: once the main suites have ended, the side builds are no longer idle work, and other
# work on the machine must not starve them: the builder and everything it runs (ninja puts its
# compilers in groups of their own) go back to the normal class, parents before the children they
# start meanwhile, and builds still to start start there. Leaving the idle class needs the right to
# raise priority, which root has; without it the running builds go on as they were.
lift() {
    local pid pids=("$1")
    while ((${#pids[@]} > 0)); do
        pid=${pids[0]}
        pids=("${pids[@]:1}")
        chrt --other -p 0 "$pid" >/dev/null 2>&1 && renice -n 0 -p "$pid" >/dev/null 2>&1 &&
            ionice -c 2 -n 4 -p "$pid" >/dev/null 2>&1 || true
        # shellcheck disable=SC2207
        pids+=($(pgrep -P "$pid" 2>/dev/null || true))
    done
}
declare -A target=([fuzz]=nevra_fuzz_targets [tsan]=nevra_tsan_suites)
# side_builds: builds each side tree in turn, and runs it right after where it goes beside the main
# suites; each build's and run's output goes to a log, shown once the main suites have ended.
side_builds() {
    local run begin
    for run in "${extra[@]}"; do
        begin=$SECONDS
        if ! idle cmake --build "build-$run" --target "${target[$run]}" -j "$((beside ? spare : jobs))" \
                >"$results/build-$run.log" 2>&1; then
            echo failed >"$results/build-$run.failed"
        fi
        echo $((SECONDS - begin)) >"$results/build-$run.seconds"
        if ((beside)) && [[ ! -e "$results/build-$run.failed" ]]; then
            begin=$SECONDS
            # Two sanitized suites on every four spare processors.
            if ! parallel=$((spare / 2)) suites "$run" "build-$run" -L "$run" "${exclusions[@]}" \
                    >"$results/$run.log" 2>&1; then
                echo failed >"$results/$run.failed"
            fi
            echo $((SECONDS - begin)) >"$results/$run.seconds"
        fi
    done
}
builder=
if ((${#extra[@]} > 0)); then
    apart side_builds
    builder=$!
fi
phase "suites" suites main build-test "$@"
if [[ -n "$builder" ]]; then
    touch "$results/suites.ended"
    lift "$builder"
    wait "$builder" || true
fi

where="beside the suites"
((beside)) || where="after the suites"
for run in "${extra[@]}"; do
    phases+=("$(printf '%6s s  %s' "$(cat "$results/build-$run.seconds" 2>/dev/null || echo '?')" \
                "build ($run, while the suites ran)")")
    if [[ -e "$results/build-$run.failed" ]]; then
        echo "the $run tree did not build:"
        tail -n 60 "$results/build-$run.log"
        failed=1
        continue
    fi
    echo
    echo "the $run run, $where:"
    if ((beside)); then
        cat "$results/$run.log"
        [[ ! -e "$results/$run.failed" ]] || failed=1
        phases+=("$(printf '%6s s  %s' "$(cat "$results/$run.seconds" 2>/dev/null || echo '?')" "$run ($where)")")
    else
        phase "$run ($where)" suites "$run" "build-$run" -L "$run" "${exclusions[@]}"
    fi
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
