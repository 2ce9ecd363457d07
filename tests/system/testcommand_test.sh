#!/usr/bin/env bash
# The test command (scripts/test.sh) as a user and as root meets it, with cmake and ctest played
# by stand-ins that note their calls: which arguments it refuses without root (only those that
# would run the demonstration's test), what it hands ctest, and whether the fuzz and
# ThreadSanitizer runs come along, with what the arguments leave out.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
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
for tool in cmake ctest; do
    printf '#!/bin/bash\necho "%s $*" >>%s/out/calls\n' "$tool" "$scratch" >"$scratch/bin/$tool"
    chmod 0755 "$scratch/bin/$tool"
done
# The user's checkout; what the packages need is not this test's matter.
checkout=$scratch/checkout
mkdir -p "$checkout"
cp -r "$top/scripts" "$checkout/"
printf '#!/bin/bash\nexit 0\n' >"$checkout/scripts/install-deps.sh"
chown -R nobody:nogroup "$checkout"

# test_sh WHO ARGS...: the command as nobody or root; $out, $status and $calls.
test_sh() {
    local who=$1
    shift
    rm -f "$scratch/out/calls"
    if [[ $who == user ]]; then
        out=$(env PATH="$scratch/bin:$PATH" setpriv --reuid=nobody --regid=nogroup --clear-groups \
            bash "$checkout/scripts/test.sh" "$@" 2>&1)
    else
        out=$(env PATH="$scratch/bin:$PATH" bash "$checkout/scripts/test.sh" "$@" 2>&1)
    fi
    status=$?
    calls=$(cat "$scratch/out/calls" 2>/dev/null)
}

# who | arguments | refused | the main ctest run's arguments after its own | extra runs (ctest lines, in order)
rows=(
    "user|-E whole_system_demo|no|-E whole_system_demo|ctest --test-dir build-fuzz * -L fuzz -E whole_system_demo;ctest --test-dir build-tsan * -L tsan -E whole_system_demo"
    "user|-E whole_system_demo_test -j 2|no|-E whole_system_demo_test -j 2|ctest --test-dir build-fuzz * -L fuzz -E whole_system_demo_test;ctest --test-dir build-tsan * -L tsan -E whole_system_demo_test"
    "user|-R whole_system -E whole_system_demo|no|-R whole_system -E whole_system_demo|"
    "user|-R whole_system_demo|yes||"
    "user|-R whole_system_demo_test -E other|yes||"
    "user|--tests-regex whole_system_demo --output-on-failure|yes||"
    "user||no||ctest --test-dir build-fuzz * -L fuzz;ctest --test-dir build-tsan * -L tsan"
    "user|-L tsan|no|-L tsan|ctest --test-dir build-tsan * -L tsan"
    "user|-LE tsan|no|-LE tsan|ctest --test-dir build-fuzz * -L fuzz -LE tsan"
    "user|-R setup_test|no|-R setup_test|"
    "user|-L assistant -E fuzz|no|-L assistant -E fuzz|"
    "root|-R whole_system_demo|no|-R whole_system_demo|"
)
for row in "${rows[@]}"; do
    IFS='|' read -r who args refused main extra <<<"$row"
    # shellcheck disable=SC2086
    test_sh "$who" $args
    what="test.sh $args as $who"
    if [[ $refused == yes ]]; then
        [[ $status -eq 1 && $out == *"whole_system_demo_test needs root"* && -z $calls ]] ||
            fail "$what: not refused at once: status $status, calls: $calls: $out"
        continue
    fi
    [[ $status -eq 0 && $out != *"needs root"* ]] || fail "$what: status $status: $out"
    ctests=$(grep '^ctest ' <<<"$calls")
    # The main run: ctest on build-test with its own arguments, then the command's. The extra
    # runs go beside it, one after the other.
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

if ((failures > 0)); then
    exit 1
fi
echo "test command checks passed"
