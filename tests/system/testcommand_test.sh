#!/usr/bin/env bash
# The test command (scripts/test.sh) as a user and as root meets it, with cmake, ctest and nproc
# played by stand-ins that note their calls (ctest asked which tests the arguments choose answers
# from this build tree's own list): which arguments it refuses without root (exactly those that
# choose the demonstration's test), what it hands ctest, whether the fuzz and ThreadSanitizer runs
# come along, with what the arguments leave out, whether they go beside the main suites or after
# them by the number of processors, and how an interrupted command ends.
#   testcommand_test.sh BUILD_DIR
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
tree=$1
if [[ $EUID -ne 0 ]]; then
    echo "needs root, to run the command as another user"
    exit 77
fi

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 0755 "$scratch"
mkdir -p "$scratch/bin" "$scratch/out"
chmod 0777 "$scratch/out"
out_dir=$scratch/out
real_ctest=$(command -v ctest)
# Each stand-in notes its call with the scheduling class it runs in, and its pid while it runs. A
# main suites' run (ctest on build-test) that is told to wait (the file main-waits) ends once the
# side builds have ended (main-waits says "builds"), once the fuzz tree's build has begun
# ("fuzz-build") or once told (main-goes), at the latest after a minute; a build of a tree that build-waits names ends only once told (build-goes).
cat >"$scratch/bin/ctest" <<STANDIN
#!/bin/bash
if [[ " \$* " == *" -N "* ]]; then
    exec "$real_ctest" "\$@"
fi
echo \$\$ >>$out_dir/pids
echo "ctest \$*" >>$out_dir/calls
if [[ " \$* " == *" --test-dir build-test "* && -e $out_dir/main-waits ]]; then
    for ((i = 0; i < 600; i++)); do
        [[ -e $out_dir/main-goes ]] && break
        [[ \$(cat $out_dir/main-waits) == builds ]] && grep -q '^ended cmake --build build-tsan ' $out_dir/calls && break
        [[ \$(cat $out_dir/main-waits) == fuzz-build ]] && grep -q '^cmake --build build-fuzz ' $out_dir/calls && break
        sleep 0.1
    done
fi
echo "ended ctest \$*" >>$out_dir/calls
STANDIN
cat >"$scratch/bin/cmake" <<STANDIN
#!/bin/bash
echo \$\$ >>$out_dir/pids
echo "cmake \$* [\$(chrt -p \$\$ | sed -n 's/.*policy: //p')]" >>$out_dir/calls
if [[ \$1 == --build && -e $out_dir/build-waits && \$2 =~ \$(cat $out_dir/build-waits) ]]; then
    while [[ ! -e $out_dir/build-goes ]]; do sleep 0.1; done
fi
# A build of a tree that build-outlasts names, with a child of its own, goes on until the main
# suites have ended, and notes at its end the class it and its child run in by then.
classes=
if [[ \$1 == --build && -e $out_dir/build-outlasts && \$2 =~ \$(cat $out_dir/build-outlasts) ]]; then
    sleep 600 &
    child=\$!
    for ((i = 0; i < 600; i++)); do
        grep -q '^ended ctest --test-dir build-test ' $out_dir/calls && break
        sleep 0.1
    done
    for ((i = 0; i < 100; i++)); do
        [[ \$(chrt -p \$child) == *SCHED_OTHER* ]] && break
        sleep 0.1
    done
    classes=" [\$(chrt -p \$\$ | sed -n 's/.*policy: //p')] its child [\$(chrt -p \$child | sed -n 's/.*policy: //p')]"
    kill \$child
fi
echo "ended cmake \$*\$classes" >>$out_dir/calls
STANDIN
cat >"$scratch/bin/nproc" <<STANDIN
#!/bin/bash
echo \${STANDIN_PROCESSORS:-2}
STANDIN
chmod 0755 "$scratch/bin/"*
# The user's checkout; what the packages need is not this test's matter. Its build tree holds this
# build tree's list of tests, which is all that ctest needs to say what arguments choose.
checkout=$scratch/checkout
mkdir -p "$checkout/build-test"
cp -r "$top/scripts" "$checkout/"
printf '#!/bin/bash\nexit 0\n' >"$checkout/scripts/install-deps.sh"
(cd "$tree" && find . -name CTestTestfile.cmake -exec cp --parents {} "$checkout/build-test/" \;)
# The demonstration's test as ctest lists it, with the label it carries: what the rows rely on.
[[ $("$real_ctest" --test-dir "$checkout/build-test" -N -L '^assistant$') == *": whole_system_demo_test"* ]] ||
    fail "the build tree lists no whole_system_demo_test labelled assistant"
chown -R nobody:nogroup "$checkout"

# test_sh WHO ARGS...: the command as nobody or root; $out, $status and $calls (without the
# stand-ins' ends).
test_sh() {
    local who=$1
    shift
    rm -f "$out_dir/calls"
    if [[ $who == user ]]; then
        out=$(env PATH="$scratch/bin:$PATH" setpriv --reuid=nobody --regid=nogroup --clear-groups \
            bash "$checkout/scripts/test.sh" "$@" 2>&1)
    else
        out=$(env PATH="$scratch/bin:$PATH" bash "$checkout/scripts/test.sh" "$@" 2>&1)
    fi
    status=$?
    calls=$(grep -v '^ended ' "$out_dir/calls" 2>/dev/null)
}

# who | arguments | refused | the main ctest run's arguments after its own | extra runs (ctest lines, in order)
rows=(
    "user|-E whole_system_demo|no|-E whole_system_demo|ctest --test-dir build-fuzz * -L fuzz -E whole_system_demo;ctest --test-dir build-tsan * -L tsan -E whole_system_demo"
    "user|-E whole_system_demo_test -j 2|no|-E whole_system_demo_test -j 2|ctest --test-dir build-fuzz * -L fuzz -E whole_system_demo_test;ctest --test-dir build-tsan * -L tsan -E whole_system_demo_test"
    "user|-R whole_system -E whole_system_demo|no|-R whole_system -E whole_system_demo|"
    "user|-R whole_system_demo -LE assistant|no|-R whole_system_demo -LE assistant|"
    "user|-R whole_system_demo|yes||"
    "user|-R whole_system_demo_test -E other|yes||"
    "user|--tests-regex whole_system_demo --output-on-failure|yes||"
    "user|-R demo_test|yes||"
    "user|-L assistant|yes||"
    "user|-L assistant -E fuzz|yes||"
    "user|-L assistant -E whole_system_demo|no|-L assistant -E whole_system_demo|"
    "user||no||ctest --test-dir build-fuzz * -L fuzz;ctest --test-dir build-tsan * -L tsan"
    "user|-L tsan|no|-L tsan|ctest --test-dir build-tsan * -L tsan"
    "user|-LE tsan|no|-LE tsan|ctest --test-dir build-fuzz * -L fuzz -LE tsan"
    "user|-R setup_test|no|-R setup_test|"
    "root|-R whole_system_demo|no|-R whole_system_demo|"
)
for row in "${rows[@]}"; do
    IFS='|' read -r who args refused main extra <<<"$row"
    # shellcheck disable=SC2086
    test_sh "$who" $args
    what="test.sh $args as $who"
    if [[ $refused == yes ]]; then
        [[ $status -eq 1 && $out == *"whole_system_demo_test needs root"* && $calls != *"--build"* &&
           $calls != *"ctest "* ]] || fail "$what: not refused before the build: status $status, calls: $calls: $out"
        continue
    fi
    [[ $status -eq 0 && $out != *"needs root"* ]] || fail "$what: status $status: $out"
    ctests=$(grep '^ctest ' <<<"$calls")
    # The main run: ctest on build-test with its own arguments, then the command's. The extra
    # runs go beside it or after it, one after the other.
    first=$(grep -- '--test-dir build-test ' <<<"$ctests")
    [[ $first == "ctest --test-dir build-test "* && $first == *"/main.xml${main:+ $main}" ]] ||
        fail "$what: the main run: $first"
    wanted=()
    [[ -n $extra ]] && IFS=';' read -r -a wanted <<<"$extra"
    got=()
    mapfile -t got < <(grep -v -- '--test-dir build-test ' <<<"$ctests")
    if ((${#got[@]} != ${#wanted[@]})); then
        fail "$what: the extra runs: ${got[*]:-none}"
        continue
    fi
    for i in "${!wanted[@]}"; do
        # shellcheck disable=SC2053
        [[ ${got[i]} == ${wanted[i]} ]] || fail "$what: extra run $i: ${got[i]}, not ${wanted[i]}"
    done
done

# Where the side runs go, by the number of processors: their builds always while the main suites
# run, at the idle scheduling class; their runs beside the main suites (which here go on until the
# side builds have ended) only from eight processors on, with two suites at once on every four
# processors the main run leaves them, and after the main suites otherwise, with every processor.
# processors | the side runs beside the main suites | their ctest -j | their builds' -j
placements=("2|no|2|2" "4|no|4|4" "6|no|6|6" "8|yes|2|4" "16|yes|6|12")
at() {  # at LINE: where the first call that starts so stands among the calls
    grep -n -m 1 -- "^$1 " "$out_dir/calls" | cut -d: -f1
}
for placement in "${placements[@]}"; do
    IFS='|' read -r processors beside parallel build_jobs <<<"$placement"
    echo builds >"$out_dir/main-waits"
    STANDIN_PROCESSORS=$processors test_sh user -E whole_system_demo
    rm -f "$out_dir/main-waits"
    what="on $processors processors"
    [[ $status -eq 0 ]] || fail "$what: status $status: $out"
    main_end=$(at "ended ctest --test-dir build-test")
    fuzz_start=$(at "ctest --test-dir build-fuzz")
    fuzz_end=$(at "ended ctest --test-dir build-fuzz")
    tsan_start=$(at "ctest --test-dir build-tsan")
    if [[ -z $main_end || -z $fuzz_end || -z $tsan_start ]]; then
        fail "$what: not every run ran: $(cat "$out_dir/calls")"
    elif [[ $beside == yes ]] && ((fuzz_end > main_end)); then
        fail "$what: the fuzz run did not go beside the main suites: $(cat "$out_dir/calls")"
    elif [[ $beside == no ]] && ((fuzz_start < main_end || tsan_start < main_end)); then
        fail "$what: a side run went beside the main suites: $(cat "$out_dir/calls")"
    fi
    for run in fuzz tsan; do
        line=$(grep -- "^ctest --test-dir build-$run " <<<"$calls")
        [[ $line == *" -j $parallel "* ]] || fail "$what: the $run run: $line"
        line=$(grep -- "^cmake --build build-$run " <<<"$calls")
        [[ $line == *" -j $build_jobs [SCHED_IDLE]" ]] || fail "$what: the $run build: $line"
    done
done

# A side build that outlasts the main suites is lifted out of the idle class once they have
# ended, with what it runs; the side builds that start after them start in the normal class.
echo '^build-fuzz$' >"$out_dir/build-outlasts"
echo fuzz-build >"$out_dir/main-waits"
test_sh root -E whole_system_demo
rm -f "$out_dir/build-outlasts" "$out_dir/main-waits"
what="a side build that outlasts the main suites"
[[ $status -eq 0 ]] || fail "$what: status $status: $out"
line=$(grep -- "^ended cmake --build build-fuzz " "$out_dir/calls")
[[ $line == *" [SCHED_OTHER] its child [SCHED_OTHER]" ]] || fail "$what: at its end: $line"
line=$(grep -- "^cmake --build build-tsan " "$out_dir/calls")
[[ $line == *" [SCHED_OTHER]" ]] || fail "$what: the next build: $line"

# An interrupted command ends with 130 and nothing of what it started stays, whenever it comes:
# during the main build, while the side builds run beside the main suites, or once the side runs
# have ended (the main suites still running).
# signal | processors | what runs when it comes
interruptions=("INT|2|main build" "TERM|2|side builds" "HUP|2|side builds" "INT|8|side runs' end"
               "TERM|8|side runs' end")
running() {  # running PID: whether the process runs (one that has ended unreaped does not)
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    [[ ${stat%% *} != Z ]]
}
set -m  # the command started below takes SIGINT, as in a terminal, in a process group of its own
for interruption in "${interruptions[@]}"; do
    IFS='|' read -r signal processors moment <<<"$interruption"
    what="SIG$signal during the $moment on $processors processors"
    rm -f "$out_dir"/{calls,pids,main-goes,build-goes}
    echo until-told >"$out_dir/main-waits"
    echo '^build-(fuzz|tsan)$' >"$out_dir/build-waits"
    case $moment in
        "main build") ready='^cmake --build build-test '; echo '^build-test$' >"$out_dir/build-waits" ;;
        "side builds") ready='^cmake --build build-fuzz ' ;;
        *) ready='^ended ctest --test-dir build-tsan '; rm -f "$out_dir/build-waits" ;;
    esac
    STANDIN_PROCESSORS=$processors PATH="$scratch/bin:$PATH" bash "$checkout/scripts/test.sh" -E whole_system_demo \
        >"$scratch/interrupted.out" 2>&1 &
    command=$!
    for ((i = 0; i < 600; i++)); do
        grep -q -- "$ready" "$out_dir/calls" 2>/dev/null && break
        sleep 0.1
    done
    grep -q -- "$ready" "$out_dir/calls" 2>/dev/null || fail "$what: never came to it: $(cat "$out_dir/calls")"
    # As a terminal sends them: Ctrl-C and the hang-up to the foreground process group, SIGTERM to
    # the command alone. It ends within seconds, not once the stand-ins have ended by themselves.
    if [[ $signal == TERM ]]; then
        kill -s TERM "$command"
    else
        kill -s "$signal" -- "-$command"
    fi
    for ((i = 0; i < 200; i++)); do
        running "$command" || break
        sleep 0.1
    done
    if running "$command"; then
        fail "$what: still running 20 s on"
        touch "$out_dir/main-goes" "$out_dir/build-goes"
    fi
    wait "$command"
    status=$?
    [[ $status -eq 130 ]] || fail "$what: status $status: $(cat "$scratch/interrupted.out")"
    left=()
    for pid in $(cat "$out_dir/pids"); do
        for ((i = 0; i < 100; i++)); do
            running "$pid" || break
            sleep 0.1
        done
        running "$pid" && left+=("$pid: $(tr '\0' ' ' </proc/"$pid"/cmdline)")
    done
    ((${#left[@]} == 0)) || fail "$what: left running: ${left[*]}"
    # Whatever stays ends here, so that it cannot hold the next row.
    touch "$out_dir/main-goes" "$out_dir/build-goes"
    rm -f "$out_dir/main-waits" "$out_dir/build-waits"
done
set +m

if ((failures > 0)); then
    exit 1
fi
echo "test command checks passed"
