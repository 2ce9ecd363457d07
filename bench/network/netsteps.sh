#!/bin/bash
# What each step that the daemon runs of the network script costs, this tree's script beside the
# one of the reference landing 0313136, at rest and beside stress-ng. Both run in the same
# namespaces of the bench's own (network, mount, process), as the casting user with the
# daemon's capabilities, with the network suite's stand-in tools (an iw that makes a veth, the
# stand-in hostapd) and the real ip and iptables. The two scripts take turns in each round, a
# whole cast each: virtual interface, address, hostapd, a port opened and closed, the hostapd
# stopped; a hostapd taken down by the teardown; one taken down by the daemon's start teardown.
# The reference has no start teardown of its own: its daemon ran --teardown at its start, which
# is its figure there. One line per step and load, the medians:
#   netstep_<step>_ms: N ms (0313136: N ms)            at rest
#   netstep_<step>_loaded_ms: N ms (0313136: N ms)     beside stress-ng on every processor
#
#   bash bench/network/netsteps.sh SIGNAL-HELPER [ROUNDS]   (as root; ROUNDS default 15)
# SIGNAL-HELPER is the built tavlio_signal that the install puts beside the script. With
# NEVRA_BENCH_SMOKE=1 (the test command's smoke run): one round each, beside one stress-ng worker.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
helper=$(realpath "${1:?the signal helper}")
rounds=${2:-15}
load_workers=$(nproc)
if [[ -n ${NEVRA_BENCH_SMOKE:-} ]]; then
    rounds=1 load_workers=1
fi
reference=0313136

if [[ $(id -u) -ne 0 ]]; then
    echo "needs root to make its namespaces"
    exit 77
fi
for tool in stress-ng setpriv iptables unshare; do
    command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$top/platform/network/tavlio_network" "$work/new"
if git -C "$top" show "$reference:platform/network/tavlio_network" > "$work/old" 2>/dev/null; then
    chmod 0755 "$work/old"
else
    echo "the reference script of $reference is not in this checkout: its figures are n/a" >&2
    rm -f "$work/old"
fi
chmod 0755 "$work/new"

unshare -n -m -p -f --mount-proc --propagation private \
    bash -s "$top" "$helper" "$work" "$rounds" "$load_workers" "$reference" <<'INNER'
set -euo pipefail
top=$1 helper=$2 work=$3 rounds=$4 load_workers=$5 reference=$6
mount -t tmpfs none /usr/local/sbin
mount -t tmpfs none /run
mount -t tmpfs -o mode=0755 none /opt
install -D -m 0755 "$helper" /opt/apps/com.velmora.tavlio/files/pivora/bin/tavlio_signal
cp "$top/tests/wifiap/nsbin/iw" "$top/tests/wifiap/fakebin/hostapd" /usr/local/sbin/
mkdir -m 0755 /run/tavlio
mkdir -m 0700 /run/tavlio/private
ip link set lo up
ip link add wlan0 address a4:5e:60:01:02:03 type veth peer name wlan0p

caps=+dac_override,+kill,+net_admin,+net_bind_service,+net_raw
as_user() {
    setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps="$caps" --ambient-caps="$caps" "$@"
}
ssid=AbcdefghijklmnoP
psk=$(printf 'c0ffee%.0s' {1..10})abcd
scripts=(new)
[[ -e $work/old ]] && scripts+=(old)

# timed NAME SCRIPT VERB...: runs the step as the user, the key on standard input, and files its
# time in milliseconds under the phase, the script and the step's name.
timed() {
    local name=$1 which=$2 start end
    shift 2
    start=$EPOCHREALTIME
    as_user "$work/$which" "$@" <<< "$psk" > /dev/null 2>&1 || true
    end=$EPOCHREALTIME
    start=${start/./} end=${end/./}
    echo $(( (10#$end - 10#$start) / 1000 )) >> "$work/times.$phase.$which.$name"
}
untimed() { as_user "$work/$1" "${@:2}" <<< "$psk" > /dev/null 2>&1 || true; }
hostapd_pid() { cat /run/tavlio/hostapd.pid 2>/dev/null || true; }

# One cast's steps, then the two take-downs.
cast() {
    local which=$1 start_teardown=--teardown-any
    [[ $which == old ]] && start_teardown=--teardown
    untimed "$which" --virt wlan0 pivora0
    timed setip "$which" --setIP pivora0 192.168.7.1
    timed hostapd "$which" --hostapd 36 "$ssid" - 1
    untimed "$which" -a
    timed randomport "$which" --randomPort 40001
    timed randomportdel "$which" --randomPortDel 40001
    timed kill "$which" --kill "$(hostapd_pid)"
    untimed "$which" --hostapd 36 "$ssid" - 1
    timed teardown "$which" --teardown
    untimed "$which" --virt wlan0 pivora0
    untimed "$which" --setIP pivora0 192.168.7.1
    untimed "$which" --hostapd 36 "$ssid" - 1
    timed teardown_any "$which" "$start_teardown"
}

median() { sort -n "$1" | awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else print int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

for phase in rest loaded; do
    stress=
    if [[ $phase == loaded ]]; then
        stress-ng --cpu "$load_workers" --timeout 3600 --quiet > /dev/null 2>&1 &
        stress=$!
        # Until the load has begun: its workers are running.
        for _ in $(seq 200); do
            [[ $(pgrep -c -P "$stress" 2>/dev/null || true) -ge $load_workers ]] && break
            sleep 0.05
        done
    fi
    for ((round = 0; round < rounds; ++round)); do
        for which in "${scripts[@]}"; do
            cast "$which"
        done
    done
    if [[ -n $stress ]]; then
        kill "$stress"
        wait "$stress" || true
    fi
    suffix=""
    [[ $phase == loaded ]] && suffix=_loaded
    for step in hostapd kill teardown teardown_any setip randomport randomportdel; do
        new=$(median "$work/times.$phase.new.$step")
        old=n/a
        [[ -e $work/times.$phase.old.$step ]] && old=$(median "$work/times.$phase.old.$step")
        echo "netstep_${step}${suffix}_ms: $new ms ($reference: $old ms)"
    done
done
INNER
