#!/bin/bash
# The network script's verbs that can really run here, inside a network and mount namespace of
# the test's own: a dummy card, the virtual interface (a veth standing in for the AP interface),
# its address, a stand-in hostapd, firewall rules and ports. After the stop verbs nothing of
# them is left, and no output ever carries the key.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
script="$here/../../platform/network/tavlio_network"

if [[ $(id -u) -ne 0 ]]; then
    echo "needs root to make its namespaces"
    exit 77
fi
if ! why=$(unshare -n -m true 2>&1); then
    echo "cannot make a network and mount namespace here: ${why:-unshare failed}"
    exit 77
fi

exec unshare -n -m --propagation private bash -s "$script" "$here" <<'INNER'
set -euo pipefail
script=$1 here=$2
passes=0 failures=0
check() {  # check NAME COMMAND...
    if "${@:2}"; then echo "ok: $1"; passes=$((passes + 1)); else echo "FAILED: $1"; failures=$((failures + 1)); fi
}

# The script finds its tools through a fixed PATH: the stand-ins go to /usr/local/sbin, and its
# run folder to a fresh /run, both seen only inside this mount namespace.
mount -t tmpfs none /usr/local/sbin
mount -t tmpfs none /run
cp "$here/nsbin/iw" "$here/fakebin/hostapd" /usr/local/sbin/
ip link set lo up
ip link add wlan0 address a4:5e:60:01:02:03 type veth peer name wlan0p

ssid=AbcdefghijklmnoP
psk=$(printf 'c0ffee%.0s' {1..10})abcd
# Every reply is also kept aside (run is called in subshells), to look for the key at the end.
run() { local out; out=$("$script" "$@"); printf '%s\n' "$out" >> /run/replies; printf '%s' "$out"; }

check "virt" [ "$(run --virt wlan0 pivora0)" = "" ]
check "virtual MAC" grep -q "link/ether a6:5e:60:01:02:03 " <(ip -o link show dev pivora0)
check "setIP" [ "$(run --setIP pivora0 192.168.7.1)" = "" ]
check "setIP again" [ "$(run --setIP pivora0 192.168.7.1)" = "" ]
check "one address" [ "$(ip -4 -o addr show dev pivora0 | awk '{print $4}')" = "192.168.7.1/24" ]
check "hostapd" [ "$(run --hostapd 36 "$ssid" "$psk" 1)" = "" ]
pid=$(cat /run/tavlio/hostapd.pid)
check "hostapd runs" [ "$(cat /proc/"$pid"/comm)" = hostapd ]
check "config 0600" [ "$(stat -c %a /run/tavlio/hostapd.conf)" = 600 ]
check "reload" [ "$(run --reload 40 "$ssid" "$psk" 0 "$pid")" = "" ]
check "reload rewrote the config" grep -qx channel=40 /run/tavlio/hostapd.conf
check "reload of a process that is not hostapd" [ "$(run --reload 40 "$ssid" "$psk" 0 $$)" = "invalid arguments" ]
check "kill of a process that is not hostapd" [ "$(run --kill $$)" = "invalid arguments" ]
check "add" [ "$(run -a)" = "iptables_add success" ]
check "add twice" [ "$(run -a)" = "iptables_add success" ]
check "search" [ "$(run -s)" = "iptables_search exist" ]
check "one udp rule" [ "$(iptables -S INPUT | grep -c 'comment tavlio ')" = 1 ]
check "port" [ "$(run --randomPort 40001)" = "" ]
check "port 2" [ "$(run --randomPort 40002)" = "" ]
check "port rules" [ "$(iptables -S INPUT | grep -c 'dport 4000[12] .*tavlio-port')" = 2 ]
check "port del" [ "$(run --randomPortDel 40002)" = "" ]
check "port rule gone" [ "$(iptables -S INPUT | grep -c 'dport 40002')" = 0 ]
check "bad argument" [ "$(run --setIP pivora0 '1.2.3.4;id')" = "invalid arguments" ]
# Numbers past the shell's 64-bit arithmetic never wrap around into a range, and only the
# hotspot's interface can be removed.
for word in 18446744073709551617 18446744073709592577 65536 99999999999999999999 -1 ""; do
    check "port $word refused" [ "$(run --randomPort "$word")" = "invalid arguments" ]
    check "port delete $word refused" [ "$(run --randomPortDel "$word")" = "invalid arguments" ]
done
check "port rule count unchanged" [ "$(iptables -S INPUT | grep -c 'tavlio-port')" = 1 ]
check "port with leading zeros" [ "$(run --randomPort 000000000000000000000040001)" = "" ]
for channel in 18446744073709551652 1800000000000000000036 178 35; do
    check "channel $channel refused" [ "$(run --hostapd "$channel" "$ssid" "$psk" 1)" = "invalid arguments" ]
done
check "unblock wrapped refused" [ "$(run --unblock 18446744073709551616)" = "invalid arguments" ]
check "delVirt of another interface refused" [ "$(run --delVirt wlan0)" = "invalid arguments" ]
check "that interface is still there" ip link show dev wlan0 >/dev/null
check "unknown verb" [ "$(run --reboot)" = "unknown verb" ]

# Stop, in the order the hotspot sends it.
check "delete" [ "$(run -d)" = "iptables_delete success" ]
check "kill" [ "$(run --kill "$pid")" = "" ]
check "delVirt" [ "$(run --delVirt pivora0)" = "" ]
check "no rule left" [ "$(iptables -S INPUT | grep -c tavlio)" = 0 ]
check "search after" [ "$(run -s)" = "iptables_search none" ]
check "no hostapd left" [ ! -e /proc/"$pid" ]
check "no config left" [ ! -e /run/tavlio/hostapd.conf ]
check "no interface left" [ -z "$(ip -o link show | grep pivora0)" ]
check "no hotspot address left" [ -z "$(ip -4 -o addr show | grep 192.168.7.)" ]
check "replies recorded" grep -qx "iptables_add success" /run/replies
check "key never printed" [ -z "$(grep -F "$psk" /run/replies)" ]

# A new hostapd never leaves the one of an earlier build on the air.
check "hostapd again" [ "$(run --hostapd 36 "$ssid" "$psk" 1)" = "" ]
first=$(cat /run/tavlio/hostapd.pid)
check "hostapd over a running one" [ "$(run --hostapd 40 "$ssid" "$psk" 1)" = "" ]
second=$(cat /run/tavlio/hostapd.pid)
check "a new one" [ "$second" != "$first" ]
check "the new one runs" [ "$(cat /proc/"$second"/comm)" = hostapd ]
check "the earlier one is gone" [ ! -e /proc/"$first" ]

# The teardown takes down whatever a hotspot left, and finds nothing to do a second time; the
# pid file's process is ended only when it is hostapd.
check "virt for teardown" [ "$(run --virt wlan0 pivora0)" = "" ]
check "setIP for teardown" [ "$(run --setIP pivora0 192.168.9.1)" = "" ]
check "add for teardown" [ "$(run -a)" = "iptables_add success" ]
check "port for teardown" [ "$(run --randomPort 40003)" = "" ]
check "teardown" [ "$(run --teardown)" = "" ]
check "teardown: no hostapd left" [ ! -e /proc/"$second" ]
check "teardown: no rule left" [ "$(iptables -S INPUT | grep -c tavlio)" = 0 ]
check "teardown: no interface left" [ -z "$(ip -o link show | grep pivora0)" ]
check "teardown: no run-time file left" [ -z "$(ls -A /run/tavlio)" ]
check "teardown again" [ "$(run --teardown)" = "" ]
check "teardown with an argument refused" [ "$(run --teardown now)" = "invalid arguments" ]
sleep 600 &
bystander=$!
mkdir -p /run/tavlio && echo "$bystander" > /run/tavlio/hostapd.pid
check "teardown over a pid file naming another process" [ "$(run --teardown)" = "" ]
check "that process still runs" [ -e /proc/"$bystander" ]
check "that pid file is gone" [ ! -e /run/tavlio/hostapd.pid ]
kill "$bystander"

# A hostapd that does not come up is an error, and leaves no configuration behind.
ip link add pivora0 type veth peer name pivora0p
printf '#!/bin/sh\nexit 1\n' > /usr/local/sbin/hostapd
check "hostapd failure reported" [ "$(run --hostapd 36 "$ssid" "$psk" 1)" = "hostapd failed" ]
check "no config after failure" [ ! -e /run/tavlio/hostapd.conf ]

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
INNER
