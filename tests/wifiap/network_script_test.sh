#!/bin/bash
# The network script's verbs that can really run here, inside network, mount and process
# namespaces of the test's own: a dummy card, the virtual interface (a veth standing in for the AP interface),
# its address, a stand-in hostapd, firewall rules and ports. After the stop verbs nothing of
# them is left, and no output ever carries the key. Then each whitelisted verb's hostile cases,
# run as another user with the daemon's capabilities (the table further down).
# network_script_test.sh SIGNAL-HELPER STALLSIGNAL: the built helper that the install puts beside
# the script, and the tracer that holds the script at its signal (stallsignal.c).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
script="$here/../../platform/network/tavlio_network"
helper=$(realpath "${1:?the signal helper}")
stall=$(realpath "${2:?the stallsignal tracer}")

if [[ $(id -u) -ne 0 ]]; then
    echo "needs root to make its namespaces"
    exit 77
fi
# A process namespace too: the script finds hostapds by their uid and command line, which the
# same test run at the same time elsewhere on the machine would share.
if ! why=$(unshare -n -m -p -f --mount-proc true 2>&1); then
    echo "cannot make network, mount and process namespaces here: ${why:-unshare failed}"
    exit 77
fi

exec unshare -n -m -p -f --mount-proc --propagation private bash -s "$script" "$here" "$helper" "$stall" <<'INNER'
set -euo pipefail
script=$1 here=$2 helper=$3 stall=$4
passes=0 failures=0
# turns N: the turns of a 0.05-s poll that waits for something, N on a quiet machine; the test's
# time scale stretches them on a busy one.
turns() { seq $(($1 * ${NEVRA_TEST_TIME_SCALE:-1})); }
check() {  # check NAME COMMAND...
    if "${@:2}"; then echo "ok: $1"; passes=$((passes + 1)); else echo "FAILED: $1"; failures=$((failures + 1)); fi
}

# A process that has ended may stay a zombie for a moment, until whoever inherited it reaps it.
ended() {
    local state
    for _ in $(turns 100); do
        state=$(awk '/^State:/ {print $2}' /proc/"$1"/status 2>/dev/null)
        [[ -z $state || $state == Z ]] && return 0
        sleep 0.05
    done
    return 1
}

# The script finds its tools through a fixed PATH: the stand-ins go to /usr/local/sbin, and its
# run folder to a fresh /run, both seen only inside this mount namespace.
mount -t tmpfs none /usr/local/sbin
mount -t tmpfs none /run
# The signal helper at its install path, root's, as the install leaves it.
mount -t tmpfs -o mode=0755 none /opt
install -D -m 0755 "$helper" /opt/apps/com.velmora.tavlio/files/pivora/bin/tavlio_signal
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
# The hotspot's address is only ever 192.168.N.1, and never one whose /24 overlaps a network the
# machine has: here a LAN on eth0 with its gateway (the default route), a second network on the
# same link, a network routed through the gateway and an address alone.
ip link add eth0 type veth peer name eth0p
ip link set eth0 up
ip link set eth0p up
ip addr add 192.168.60.23/24 dev eth0
ip addr add 10.20.5.7/24 dev eth0
ip addr add 192.168.50.9/32 dev eth0
ip route add default via 192.168.60.1 dev eth0
ip route add 192.168.40.0/22 via 192.168.60.1 dev eth0
routes_before=$(ip -4 route show table all | grep -v pivora0)
for row in "10.20.5.1:invalid arguments" "192.168.60.1:address in use" "192.168.41.1:address in use" \
    "192.168.50.1:address in use" "192.168.60.23:invalid arguments" "192.168.7.2:invalid arguments"; do
    check "setIP ${row%%:*}: ${row#*:}" [ "$(run --setIP pivora0 "${row%%:*}")" = "${row#*:}" ]
done
check "setIP over the LAN says why on standard error" \
    grep -q "overlaps what the machine has: .*192.168.60.0/24 of eth0" <("$script" --setIP pivora0 192.168.60.1 2>&1 >/dev/null)
check "the machine's routes are as they were" [ "$(ip -4 route show table all | grep -v pivora0)" = "$routes_before" ]
check "the gateway is still reached through the LAN" grep -q "via 192.168.60.1 dev eth0" <(ip route get 1.1.1.1)
check "the hotspot keeps its address" [ "$(ip -4 -o addr show dev pivora0 | awk '{print $4}')" = "192.168.7.1/24" ]
check "setIP beside the LAN" [ "$(run --setIP pivora0 192.168.61.1)" = "" ]
check "beside the LAN: its address" [ "$(ip -4 -o addr show dev pivora0 | awk '{print $4}')" = "192.168.61.1/24" ]
check "setIP back" [ "$(run --setIP pivora0 192.168.7.1)" = "" ]
check "hostapd" [ "$(run --hostapd 36 "$ssid" - 1 <<< "$psk")" = "" ]
pid=$(cat /run/tavlio/hostapd.pid)
check "hostapd runs" [ "$(cat /proc/"$pid"/comm)" = hostapd ]
check "config 0600" [ "$(stat -c %a /run/tavlio/private/hostapd.conf)" = 600 ]
check "reload" [ "$(run --reload 40 "$ssid" - 0 "$pid" <<< "$psk")" = "" ]
check "reload rewrote the config" grep -qx channel=40 /run/tavlio/private/hostapd.conf
check "reload of a process that is not hostapd" [ "$(run --reload 40 "$ssid" - 0 $$ <<< "$psk")" = "invalid arguments" ]
# The key comes on standard input only, never as an argument, which every user can read.
check "the config holds the key from standard input" grep -qx "wpa_psk=$psk" /run/tavlio/private/hostapd.conf
check "hostapd with the key as an argument refused" [ "$(run --hostapd 36 "$ssid" "$psk" 1)" = "invalid arguments" ]
check "reload with the key as an argument refused" [ "$(run --reload 40 "$ssid" "$psk" 0 "$pid")" = "invalid arguments" ]
check "hostapd without a key" [ "$(run --hostapd 36 "$ssid" - 1 < /dev/null)" = "invalid key" ]
check "reload with a key that is none" [ "$(run --reload 40 "$ssid" - 0 "$pid" <<< 'short;id')" = "invalid key" ]
check "the hostapd runs on after the refusals" [ "$(cat /proc/"$pid"/comm)" = hostapd ]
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
    check "channel $channel refused" [ "$(run --hostapd "$channel" "$ssid" - 1 <<< "$psk")" = "invalid arguments" ]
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
check "no hostapd left" ended "$pid"
check "no config left" [ ! -e /run/tavlio/private/hostapd.conf ]
check "no interface left" [ -z "$(ip -o link show | grep pivora0)" ]
check "no hotspot address left" [ -z "$(ip -4 -o addr show | grep 192.168.7.)" ]
check "replies recorded" grep -qx "iptables_add success" /run/replies
check "key never printed" [ -z "$(grep -F "$psk" /run/replies)" ]

# A new hostapd never leaves the one of an earlier build on the air.
check "hostapd again" [ "$(run --hostapd 36 "$ssid" - 1 <<< "$psk")" = "" ]
first=$(cat /run/tavlio/hostapd.pid)
check "hostapd over a running one" [ "$(run --hostapd 40 "$ssid" - 1 <<< "$psk")" = "" ]
second=$(cat /run/tavlio/hostapd.pid)
check "a new one" [ "$second" != "$first" ]
check "the new one runs" [ "$(cat /proc/"$second"/comm)" = hostapd ]
check "the earlier one is gone" ended "$first"


# The teardown takes down whatever a hotspot left, and finds nothing to do a second time; the
# pid file's process is ended only when it is hostapd.
check "virt for teardown" [ "$(run --virt wlan0 pivora0)" = "" ]
check "setIP for teardown" [ "$(run --setIP pivora0 192.168.9.1)" = "" ]
check "add for teardown" [ "$(run -a)" = "iptables_add success" ]
check "port for teardown" [ "$(run --randomPort 40003)" = "" ]
check "teardown" [ "$(run --teardown)" = "" ]
check "teardown: no hostapd left" ended "$second"
check "teardown: no rule left" [ "$(iptables -S INPUT | grep -c tavlio)" = 0 ]
check "teardown: no interface left" [ -z "$(ip -o link show | grep pivora0)" ]
check "teardown: no run-time file left" [ "$(ls -A /run/tavlio) $(ls -A /run/tavlio/private)" = "private " ]
check "teardown again" [ "$(run --teardown)" = "" ]
check "teardown with an argument refused" [ "$(run --teardown now)" = "invalid arguments" ]

# Only the hostapd the pid file names, in the script's own network namespace, is ever taken
# down: root's hostapds with our very command line, one in a network namespace below this one
# and one started by hand in this one, are left alone by the script run as root.
# by_hand [unshare -n]: pid of a stand-in hostapd with our command line; the pid file keeps its
# content.
by_hand() {
    local kept pid
    kept=$(cat /run/tavlio/hostapd.pid)
    "$@" /usr/local/sbin/hostapd -B -P /run/tavlio/hostapd.pid /run/tavlio/private/hostapd.conf < /dev/null
    pid=$(cat /run/tavlio/hostapd.pid)
    echo "$kept" > /run/tavlio/hostapd.pid
    echo "$pid"
}
check "hostapd beside others" [ "$(run --hostapd 36 "$ssid" - 1 <<< "$psk")" = "" ]
recorded=$(cat /run/tavlio/hostapd.pid)
below=$(by_hand unshare -n)
beside=$(by_hand)
check "the one below runs in another namespace" [ "$(readlink /proc/"$below"/ns/net)" != "$(readlink /proc/self/ns/net)" ]
check "hostapd over others" [ "$(run --hostapd 40 "$ssid" - 1 <<< "$psk")" = "" ]
check "hostapd over others: the recorded one is gone" ended "$recorded"
recorded=$(cat /run/tavlio/hostapd.pid)
check "teardown beside others" [ "$(run --teardown)" = "" ]
check "teardown beside others: the recorded one is gone" ended "$recorded"
check "teardown beside others: the one below lives" [ "$(cat /proc/"$below"/comm)" = hostapd ]
check "teardown beside others: the one by hand lives" [ "$(cat /proc/"$beside"/comm)" = hostapd ]
# A pid file naming the one below: a hostapd of root's with our command line, but not here.
echo "$below" > /run/tavlio/hostapd.pid
check "teardown with the pid file naming the one below" \
    [ "$(run --teardown)" = "pid $below is not the suite's hostapd: left alone" ]
check "the one below still lives" [ "$(cat /proc/"$below"/comm)" = hostapd ]
check "kill of the one below refused" [ "$(run --kill "$below")" = "invalid arguments" ]
kill "$below"
kill "$beside"

# A cast start, its verbs as the hotspot sends them and the key on standard input where the
# daemon writes it, watched as a second user would watch it: polling every process's command
# line, and (every process, however short its life) the arguments of every program started.
rm -f /run/watch-stop /run/cmdlines /run/execs
python3 - /run/watch-stop /run/cmdlines <<'WATCHER' &
import os, sys
stop, out = sys.argv[1], sys.argv[2]
seen = set()
while not os.path.exists(stop):
    for pid in os.listdir('/proc'):
        if pid.isdigit():
            try:
                with open('/proc/%s/cmdline' % pid, 'rb') as f:
                    seen.add(f.read().replace(b'\0', b' '))
            except OSError:
                pass
with open(out, 'wb') as f:
    f.write(b'\n'.join(sorted(seen)) + b'\n')
WATCHER
watcher=$!
# Every program started from here on, by this shell or anything it starts, with its arguments.
strace -f -qq -e trace=execve -s 4096 -o /run/execs -p $$ &
tracer=$!
for _ in $(turns 200); do
    [ "$(awk '/^TracerPid:/ {print $2}' /proc/$$/status)" = "$tracer" ] && break
    sleep 0.05
done
check "watched: unmanaged" [ "$(run --unmanaged a6:5e:60:01:02:03)" = "" ]
check "watched: virt" [ "$(run --virt wlan0 pivora0)" = "" ]
check "watched: setIP" [ "$(run --setIP pivora0 192.168.8.1)" = "" ]
check "watched: hostapd" [ "$(run --hostapd 36 "$ssid" - 1 <<< "$psk")" = "" ]
watched=$(cat /run/tavlio/hostapd.pid)
check "watched: add" [ "$(run -a)" = "iptables_add success" ]
check "watched: port" [ "$(run --randomPort 40005)" = "" ]
check "watched: reload" [ "$(run --reload 40 "$ssid" - 0 "$watched" <<< "$psk")" = "" ]
# Detached, whatever it traces runs on.
kill -INT "$tracer"
wait "$tracer" || true
touch /run/watch-stop
wait "$watcher"
check "watched: the key reached hostapd's config" grep -qx "wpa_psk=$psk" /run/tavlio/private/hostapd.conf
check "watched: every program's start was seen" grep -q 'execve("/usr/local/sbin/hostapd", \["hostapd", "-B"' /run/execs
check "watched: the script's own start was seen" grep -q '"--reload", "40", "'"$ssid"'", "-", "0"' /run/execs
check "watched: no program got the key" [ -z "$(grep -F "$psk" /run/execs)" ]
check "watched: the poller watched" [ -s /run/cmdlines ]
check "watched: the poller never saw the key" [ -z "$(grep -F "$psk" /run/cmdlines)" ]
check "watched: teardown" [ "$(run --teardown)" = "" ]
sleep 600 &
bystander=$!
mkdir -p /run/tavlio && echo "$bystander" > /run/tavlio/hostapd.pid
check "teardown over a pid file naming another process" \
    [ "$(run --teardown)" = "pid $bystander is not the suite's hostapd: left alone" ]
check "that process still runs" [ -e /proc/"$bystander" ]
check "that pid file is gone" [ ! -e /run/tavlio/hostapd.pid ]
kill "$bystander"

# A firewall listing that fails is no chain without our rules: the stop verbs say so.
cat > /usr/local/sbin/iptables <<'FAKE'
#!/bin/sh
# The real iptables, except that listing fails while /run/listing-fails exists.
for word in "$@"; do
    [ "$word" = -S ] && [ -e /run/listing-fails ] && exit 4
done
exec /usr/sbin/iptables "$@"
FAKE
chmod 0755 /usr/local/sbin/iptables
check "add before a failing listing" [ "$(run -a)" = "iptables_add success" ]
touch /run/listing-fails
check "delete with a failing listing" [ "$(run -d)" = "iptables_delete failed" ]
check "teardown with a failing listing" [ "$(run --teardown)" = "teardown failed: rules" ]
check "add with a failing listing" [ "$(run -a)" = "iptables_add failed" ]
rm /run/listing-fails
check "the rule is still there" [ "$(iptables -S INPUT | grep -c 'comment tavlio ')" = 1 ]
check "delete once listing works" [ "$(run -d)" = "iptables_delete success" ]

# A new hotspot's firewall starts clean: rules that an earlier cast left do not pile up.
for round in 1 2 3; do
    check "add, round $round" [ "$(run -a)" = "iptables_add success" ]
    check "only the new udp rule, round $round" [ "$(iptables -S INPUT | grep -c tavlio)" = 1 ]
    check "port, round $round" [ "$(run --randomPort 4001"$round")" = "" ]
    check "port 2, round $round" [ "$(run --randomPort 4002"$round")" = "" ]
done
check "teardown after the rounds" [ "$(run --teardown)" = "" ]

# What a local user can do through each verb that the daemon's whitelist admits, the daemon
# running the script as that user with CAP_DAC_OVERRIDE, CAP_KILL, CAP_NET_ADMIN,
# CAP_NET_BIND_SERVICE and CAP_NET_RAW (the launcher's ambient set) and with an environment of
# its own:
#
# verb                  | the user controls                 | hostile row                     | must happen
# ----------------------+-----------------------------------+---------------------------------+-------------------------------
# --hostapd, --reload,  | the run folder's entries, where a | key file or pid file a link to  | no file outside is written,
# --kill, --teardown    | user could make any               | root's file, a FIFO, a folder;  | emptied or read; nothing
#                       |                                   | the run folder a link, another  | blocks; a folder is refused
#                       |                                   | user's, of another mode         | and logged; a run folder not
#                       |                                   |                                 | the install's is not used
# --reload, --kill      | the process id                    | root's hostapd, with our very   | refused ("invalid arguments"),
#                       |                                   | command line                    | that process lives
# --hostapd, --teardown | the pid file's content            | it names root's hostapd         | never trusted: only a hostapd
#                       |                                   |                                 | of ours (uids, command line)
#                       |                                   |                                 | is ended; root's lives
# --hostapd, --reload   | the key file (written as the      | the user rewrites it and sends  | the user cannot reach it: its
#                       | user, who owns it)                | SIGHUP to the own hostapd       | folder is root's alone
# every verb            | which process it signals          | all of the above                | CAP_KILL is dropped first
# -a, -d, --teardown    | nothing: only rules with our tags | listing fails                   | failure answered (above)
# -a                    | when a cast starts                | rules left by earlier casts     | removed first (above)
# --hostapd, --reload   | the key (its own hotspot's)       | a second user polls every       | the key is no process's
#                       |                                   | /proc/*/cmdline, and every exec | argument: "-" in its place, the
#                       |                                   | is traced, through a cast start | key on standard input (the
#                       |                                   | (above); the key as an argument | daemon writes it there), into
#                       |                                   |                                 | the file by the shell itself;
#                       |                                   |                                 | an argument key is refused
# --randomPort(Del)     | a port, on pivora0 only           | numbers out of range            | refused (above)
# --virt, --delVirt     | the card beside which pivora0 is  | another interface               | refused (above): only pivora0
#                       | made                              |                                 | is made and removed
# --setIP               | N of 192.168.N.1 on pivora0       | another range (10.20.5.1); the  | refused: only 192.168.N.1
#                       |                                   | /24 of the LAN, of its gateway, | (whitelist and script); "address
#                       |                                   | of a routed network, of an      | in use" when the /24 overlaps an
#                       |                                   | address alone                   | address or route (any table) of
#                       |                                   |                                 | another interface; routes kept
# --unmanaged           | a MAC address                     | another interface's MAC         | nothing is written: the
#                       |                                   |                                 | install's file names pivora0
# --unblock             | an rfkill index                   | the Wi-Fi radio, a second       | refused: only the suite's radio
#                       |                                   | Bluetooth radio, none           | (the first Bluetooth entry)
# --btup, --nohidden    | an adapter name                   | a second adapter, none          | refused: only that radio's
#                       |                                   |                                 | adapter
# --disconbt            | adapter, peer MAC                 | a second adapter's link; a peer | refused: only a link of the
#                       |                                   | without a link to the adapter   | suite's adapter is ended (which
#                       |                                   |                                 | of its links is the phone's the
#                       |                                   |                                 | script cannot tell)
# (all four radio verbs)| words with shell characters       |                                 | refused by the whitelist; the
#                       |                                   |                                 | tools run without a shell
# -s, --nopluginInput,  | nothing                           | -                               | read only, or nothing done
# --nopluginNull        |                                   |                                 |
# --exit (the daemon's) | ending the user's own daemon      | -                               | its teardown runs (above)
#
# One hotspot per machine: its names are fixed, whoever runs it. A second user's teardown (or
# its cast start) acts on them as on its own:
#
# name                          | what a second user's teardown does with it
# ------------------------------+-------------------------------------------------------------------
# pivora0                       | removed, with its address: the first user's hotspot goes off the air
# rules tagged tavlio and       | removed, whoever added them (the firewall is the machine's); the
# tavlio-port                   | first user's phone loses its ports
# /run/tavlio/private/          | removed (the key file of whichever user wrote it last); the first
# hostapd.conf                  | user's hostapd keeps the key it read
# /run/tavlio/hostapd.pid       | removed, never trusted: the process it names is ended only when it
#                               | is a hostapd of the second user's (uids, command line); the first
#                               | user's hostapd lives on, without its interface (rows below)
#
# The rows play the hostile cases: the user is nobody with the launcher's capabilities, root lays
# the traps (only root can write in the run folder), and in every row a file of root's outside
# keeps its bytes, a process of root's stays alive and the script ends within its bound.
caps=+dac_override,+kill,+net_admin,+net_bind_service,+net_raw
as_user() {
    timeout 30 setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps="$caps" --ambient-caps="$caps" "$@"
}
mkdir -p /run/outside/folder
printf 'root-only %.0s' {1..250} > /run/outside/secret
chmod 0600 /run/outside/secret
cp /run/outside/secret /run/secret-copy
echo kept > /run/outside/folder/file
intact() { cmp -s /run/outside/secret /run/secret-copy && [ "$(ls -A /run/outside/folder)" = file ]; }
# urow NAME EXPECTED-REPLY LOGGED VERB...: the verb run as the user; LOGGED is yes when a refusal
# must reach standard error.
urow() {
    local name=$1 want=$2 logged=$3 out status=0
    shift 3
    out=$(as_user "$script" "$@" 2>/run/stderr) || status=$?
    check "$name: ends in time" [ "$status" -ne 124 ]
    check "$name: reply '$want'" [ "$out" = "$want" ]
    check "$name: outside untouched" intact
    if [ "$logged" = yes ]; then
        check "$name: logged" grep -q '^tavlio_network: ' /run/stderr
    fi
}
# The user's hostapds still running. An ended one may stay a zombie for a moment, and the
# stand-in's loop is for a moment a copy of it each time it starts its sleep.
ours() {
    local pid parent
    for pid in $(pgrep -x -u nobody hostapd); do
        parent=$(awk '/^PPid:/ {print $2}' /proc/"$pid"/status 2>/dev/null)
        [ "$(cat /proc/"$parent"/comm 2>/dev/null)" = hostapd ] && continue
        [ "$(awk '/^State:/ {print $2}' /proc/"$pid"/status 2>/dev/null)" = Z ] || echo "$pid"
    done
}
# No hostapd of the user's runs, once what is ending has ended (the stand-in's sleep may have
# just been forked as it went); what does run is shown.
none_ours() {
    for _ in $(turns 60); do
        [ -z "$(ours)" ] && return 0
        sleep 0.05
    done
    ps -o pid,ppid,stat,args -u nobody >&2
    return 1
}
# What a cast start of a row left: its hostapd and files.
stop_ours() {
    local pid
    for pid in $(ours); do
        kill "$pid" 2>/dev/null || true
        ended "$pid" || true
    done
    rm -f "$key" "$pidfile"
}
alive() { [ "$(cat /proc/"$1"/comm 2>/dev/null)" = hostapd ]; }
users_hostapd() { [ -n "$1" ] && alive "$1" && [ "$(stat -c %U /proc/"$1")" = nobody ]; }
without_kill() {
    local held
    held=$(awk '/^CapPrm:/ {print $2}' /proc/"$1"/status 2>/dev/null)
    [ -n "$held" ] && [ $(( 16#$held & (1 << 5) )) -eq 0 ]
}
key=/run/tavlio/private/hostapd.conf
pidfile=/run/tavlio/hostapd.pid

# Root's own hotspot, started by the script as root: a process named hostapd with our very
# command line, and a pid file that names it.
check "root's hostapd" [ "$(run --hostapd 36 "$ssid" - 1 <<< "$psk")" = "" ]
rootpid=$(cat "$pidfile" || true)
run -a >/dev/null
urow "teardown beside root's hostapd" "teardown failed: hostapd $rootpid still runs" no --teardown
check "root's hostapd lives after the user's teardown" alive "$rootpid"
check "the user's teardown removed the machine's tagged rules" [ "$(iptables -S INPUT | grep -c tavlio)" = 0 ]
check "the user's teardown removed root's key file" [ ! -e "$key" ]
check "the user's teardown keeps root's pid file, which names a hostapd that runs" [ "$(cat "$pidfile")" = "$rootpid" ]
urow "kill of root's hostapd" "invalid arguments" no --kill "$rootpid"
urow "reload of root's hostapd" "invalid arguments" no --reload 40 "$ssid" - 0 "$rootpid" <<< "$psk"
echo "$rootpid" > "$pidfile"
urow "cast start with a pid file naming root's hostapd" "" no --hostapd 36 "$ssid" - 1 <<< "$psk"
check "root's hostapd lives after the user's cast start" alive "$rootpid"
userpid=$(as_user pgrep -F "$pidfile" -x hostapd || true)
check "the user's cast program finds its hostapd by the pid file" users_hostapd "$userpid"
urow "the user's own stop" "" no --kill "$userpid"
check "the user's hostapd is gone" ended "$userpid"
kill "$rootpid" 2>/dev/null || true
ended "$rootpid" || true

# A root run that ended without its stop (its files left, root's), then a user's run: it casts.
check "root's run again" [ "$(run --hostapd 36 "$ssid" - 1 <<< "$psk")" = "" ]
rootpid=$(cat "$pidfile" || true)
kill "$rootpid" 2>/dev/null || true
ended "$rootpid" || true
check "root's files are left" [ "$(stat -c %u "$key" "$pidfile" | sort -u)" = 0 ]
urow "user's run after root's" "" no --hostapd 40 "$ssid" - 1 <<< "$psk"
check "the user's files" [ "$(stat -c '%U %a' "$key" "$pidfile" | sort -u)" = "nobody 600" ]
userpid=$(cat "$pidfile" || true)
check "the user's hostapd runs" users_hostapd "$userpid"
check "the user's hostapd holds no CAP_KILL" without_kill "$userpid"
check "the user cannot reach the key file" [ "$(as_user setpriv --inh-caps=-all --ambient-caps=-all cat "$key" 2>&1)" != "$(cat "$key")" ]
urow "user's teardown" "" no --teardown
check "the user's teardown ends its hostapd" none_ours

# The key file and the pid file, each in turn a link to root's file, a FIFO, a folder.
for name in "$key" "$pidfile"; do
    short=${name##*/}
    ln -s /run/outside/secret "$name"
    urow "$short a link: teardown" "" yes --teardown
    check "$short a link: gone" [ ! -L "$name" ]
    ln /run/outside/secret "$name"
    urow "$short a hard link: teardown" "" yes --teardown
    check "$short a hard link: gone" [ ! -e "$name" ]
    ln -s /run/outside/secret "$name"
    urow "$short a link: cast start" "" yes --hostapd 36 "$ssid" - 1 <<< "$psk"
    check "$short a link: now a file of the user's" [ "$(stat -c '%F %U' "$name")" = "regular file nobody" ]
    stop_ours
    mkfifo "$name"
    urow "$short a FIFO: teardown" "" yes --teardown
    check "$short a FIFO: gone" [ ! -e "$name" ]
    mkfifo "$name"
    urow "$short a FIFO: cast start" "" yes --hostapd 36 "$ssid" - 1 <<< "$psk"
    stop_ours
    rm -f "$name"
    mkdir "$name"
    echo kept > "$name/file"
    urow "$short a folder: teardown" "teardown failed: files" yes --teardown
    urow "$short a folder: cast start" "hostapd config failed" yes --hostapd 36 "$ssid" - 1 <<< "$psk"
    check "$short a folder: nothing left running" none_ours
    check "$short a folder: kept" [ "$(cat "$name/file")" = kept ]
    rm -r "$name"
done
# The record of the started hostapd, a link to root's file or a FIFO: nothing outside is read or
# written, and a cast start writes a regular file of its own in its place.
startrec=/run/tavlio/private/hostapd.started
for form in link fifo; do
    if [ "$form" = link ]; then ln -s /run/outside/secret "$startrec"; else mkfifo "$startrec"; fi
    urow "record a $form: teardown" "" yes --teardown
    check "record a $form: gone" [ ! -e "$startrec" -a ! -L "$startrec" ]
    if [ "$form" = link ]; then ln -s /run/outside/secret "$startrec"; else mkfifo "$startrec"; fi
    urow "record a $form: cast start" "" yes --hostapd 36 "$ssid" - 1 <<< "$psk"
    check "record a $form: now a file of the user's" [ "$(stat -c '%F %U' "$startrec")" = "regular file nobody" ]
    urow "record a $form: teardown after the cast" "" no --teardown
    check "record a $form: nothing left running" none_ours
done
check "no key file left by the rows" [ -z "$(ls -A /run/tavlio/private)" ]

# The run folder not as the install makes it: a link, another user's, another mode. It is not
# used: nothing is written through it, and no hotspot starts.
mv /run/tavlio /run/tavlio.install
ln -s /run/outside/folder /run/tavlio
urow "run folder a link: cast start" "hostapd config failed" yes --hostapd 36 "$ssid" - 1 <<< "$psk"
urow "run folder a link: teardown" "teardown failed: files" yes --teardown
check "run folder a link: nothing left running" none_ours
rm /run/tavlio
for form in "daemon 755" "root 777" "root 1777" "root 775"; do
    mkdir -p /run/tavlio/private
    chown "${form% *}" /run/tavlio
    chmod "${form#* }" /run/tavlio
    urow "run folder $form: cast start" "hostapd config failed" yes --hostapd 36 "$ssid" - 1 <<< "$psk"
    check "run folder $form: nothing left running" none_ours
    check "run folder $form: no key written" [ -z "$(ls -A /run/tavlio/private)" ]
    rm -r /run/tavlio
done
mv /run/tavlio.install /run/tavlio
chmod 0711 /run/tavlio/private
urow "key folder of another mode: cast start" "hostapd config failed" yes --hostapd 36 "$ssid" - 1 <<< "$psk"
chmod 0700 /run/tavlio/private
urow "the install's run folder again: cast start" "" no --hostapd 36 "$ssid" - 1 <<< "$psk"
urow "the install's run folder again: teardown" "" no --teardown
check "nothing of the user's left running" none_ours

# A daemon that died during a cast leaves its hotspot up; the next daemon's start takes it down
# whoever's it was (--teardown-any, the daemon's own line), with CAP_KILL for that step alone.
# User A is nobody, user B a second uid, both with the launcher's capabilities; the tools that
# the teardown runs after that step record the rights they got.
as_user_b() {
    timeout 30 setpriv --reuid=4242 --regid=4242 --clear-groups --inh-caps="$caps" --ambient-caps="$caps" "$@"
}
record=/run/tavlio/private/hostapd.started
b_hostapd() { [ -n "$1" ] && alive "$1" && [ "$(stat -c %u /proc/"$1")" = 4242 ]; }
printf '#!/bin/sh\nawk \047/^CapPrm:/ {print $2}\047 /proc/$$/status >> /run/ip-caps\nexec /usr/sbin/ip "$@"\n' \
    > /usr/local/sbin/ip
chmod 0755 /usr/local/sbin/ip
# A's cast, left up: hostapd, its rules, its interface.
a_cast() {
    urow "$1: A's cast start" "" no --hostapd 36 "$ssid" - 1 <<< "$psk"
    apid=$(cat "$pidfile" 2>/dev/null || true)
    check "$1: A's hostapd runs" users_hostapd "$apid"
    check "$1: its record" [ "$(cat "$record" 2>/dev/null)" = "$apid $(awk '{sub(/.*\) /, ""); print $20}' /proc/"$apid"/stat)" ]
    as_user "$script" -a >/dev/null
    as_user "$script" --virt wlan0 pivora0 >/dev/null
}
for round in 1 2; do
    a_cast "round $round"
    : > /run/ip-caps
    out=$(as_user_b "$script" --teardown-any 2>/run/stderr) || true
    check "round $round: B's start teardown reply ''" [ "$out" = "" ]
    check "round $round: A's hostapd is gone" ended "$apid"
    check "round $round: no rule left" [ "$(iptables -S INPUT | grep -c tavlio)" = 0 ]
    check "round $round: no interface left" [ -z "$(ip -o link show | grep pivora0)" ]
    check "round $round: no run-time file left" [ "$(ls -A /run/tavlio) $(ls -A /run/tavlio/private)" = "private " ]
    check "round $round: the steps after the hostapd's ran without CAP_KILL" \
        [ -s /run/ip-caps -a -z "$(while read -r held; do (( 16#$held & (1 << 5) )) && echo "$held"; done < /run/ip-caps)" ]
    # B casts, its daemon dies too, and A's next start takes B's hotspot down.
    check "round $round: B's cast start" [ "$(as_user_b "$script" --hostapd 40 "$ssid" - 1 <<< "$psk")" = "" ]
    bpid=$(cat "$pidfile" 2>/dev/null || true)
    check "round $round: B's hostapd runs" b_hostapd "$bpid"
    urow "round $round: A's start teardown over B's hotspot" "" no --teardown-any
    check "round $round: B's hostapd is gone" ended "$bpid"
    check "round $round: nothing of A's runs" none_ours
done
rm /usr/local/sbin/ip
# B's own teardown, which callers send, still takes only B's hostapd down; A's keeps its pid file
# and record, and the reply says it still runs.
a_cast "A's left by B's teardown"
check "B's teardown over A's hostapd" \
    [ "$(as_user_b "$script" --teardown 2>/dev/null)" = "teardown failed: hostapd $apid still runs" ]
check "A's hostapd lives after B's teardown" users_hostapd "$apid"
check "its pid file and record stay" [ "$(cat "$pidfile")" = "$apid" -a -s "$record" ]
check "B's start teardown after that" [ "$(as_user_b "$script" --teardown-any 2>/dev/null)" = "" ]
check "then A's hostapd is gone" ended "$apid"
# What the pid file names is taken down only when it is the recorded suite's hostapd. A (it owns
# its pid file and may write it) names a process of root's, another user's stand-in hostapd with
# our very command line, or no process: each is left alone and the reply says so; A's recorded
# hostapd, which the pid file no longer names, is not taken down either, and the reply says that
# it still runs, its record kept.
a_cast "A's, then its pid file rewritten"
sleep 600 &
rootsleep=$!
kept=$(cat "$pidfile")
as_user_b /usr/local/sbin/hostapd -B -P "$pidfile" "$key"
impostor=$(cat "$pidfile")
echo "$kept" > "$pidfile"
check "the stand-in has our command line" \
    grep -q "hostapd -B -P $pidfile $key\$" <(tr '\0' ' ' < /proc/"$impostor"/cmdline | sed 's/ $//')
# named_rows LEAD: the rows, with LEAD in front of the reply when a process is named.
named_rows() {
    local named want out
    for named in "$rootsleep" "$impostor" 1 0 99999999 ""; do
        printf '%s\n' "$named" > "$pidfile"
        out=$(as_user_b "$script" --teardown-any 2>/dev/null) || true
        want="$1"
        if [ -n "$named" ] && [ "$named" != 0 ] && [ -e /proc/"$named" ]; then
            want="${want:+$want; }pid $named is not the suite's hostapd: left alone"
        fi
        check "$2 pid file naming '$named': reply '$want'" [ "$out" = "$want" ]
        check "$2 pid file naming '$named': root's process lives" [ -e /proc/"$rootsleep" ]
        check "$2 pid file naming '$named': the user's stand-in lives" alive "$impostor"
        [ -z "$1" ] || check "$2 pid file naming '$named': A's recorded hostapd lives" users_hostapd "$apid"
    done
}
named_rows "teardown failed: hostapd $apid still runs" "A's hostapd up,"
check "A's record is kept" [ "$(cut -d' ' -f1 "$record")" = "$apid" ]
echo "$apid" > "$pidfile"
check "the pid file naming A's hostapd again" [ "$(as_user_b "$script" --teardown-any 2>/dev/null)" = "" ]
check "then A's hostapd is gone" ended "$apid"
named_rows "" "no hostapd up,"
kill "$rootsleep" "$impostor"
rm -f "$pidfile" "$record"

# A signal reaches only the process that was checked. The user may stop the script (it runs as
# the user) between its checks and its signal, end the hostapd it checked and let the pid come
# round to another process. Each row holds the script (and what it starts) at its first look at
# the hostapd by pidfd or by signal, or at its signal, ends that hostapd and gives its pid to a
# sleep of root's (the start teardown holds CAP_KILL) or of the user's (the user's own verbs),
# through the next pid of the test's process namespace; then lets the script go on. The sleep
# lives, and the reply is the one of a hostapd that had gone.
user_a=(setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps="$caps" --ambient-caps="$caps")
user_b=(setpriv --reuid=4242 --regid=4242 --clear-groups --inh-caps="$caps" --ambient-caps="$caps")
running() { local state; state=$(awk '/^State:/ {print $2}' /proc/"$1"/status 2>/dev/null); [ -n "$state" ] && [ "$state" != Z ]; }
gone() {
    for _ in $(turns 100); do
        [ ! -e /proc/"$1" ] && return 0
        sleep 0.05
    done
    return 1
}
# take_pid PID [COMMAND...]: starts a sleep (through COMMAND) with that very pid, now free, as
# newcomer; returns once it is that sleep (COMMAND has done its part).
take_pid() {
    local want=$1
    shift
    for _ in $(turns 100); do
        echo $((want - 1)) > /proc/sys/kernel/ns_last_pid
        "$@" sleep 600 < /dev/null > /dev/null 2>&1 &
        newcomer=$!
        [ "$newcomer" = "$want" ] && break
        kill "$newcomer"
        sleep 0.05
    done
    for _ in $(turns 100); do
        [ "$newcomer" = "$want" ] && [ "$(cat /proc/"$newcomer"/comm 2>/dev/null)" = sleep ] && return 0
        sleep 0.05
    done
    return 1
}
for row in "--teardown-any look root" "--teardown-any signal root" "--kill look user" "--kill signal user" \
    "--reload signal user"; do
    read -r verb mode owner <<< "$row"
    name="$verb held at its $mode, the pid taken by a process of $owner's"
    a_cast "$name"
    victim=$apid
    case $verb in
        --teardown-any) runner=("${user_b[@]}" "$script" --teardown-any)
            want="pid $victim is not the suite's hostapd: left alone" ;;
        --kill) runner=("${user_a[@]}" "$script" --kill "$victim") want="kill failed" ;;
        --reload) runner=("${user_a[@]}" "$script" --reload 40 "$ssid" - 0 "$victim") want="reload failed" ;;
    esac
    newcomer_as=()
    [ "$owner" = root ] || newcomer_as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
    rm -f /run/held
    "$stall" "$mode" "$victim" /run/held -- timeout 60 "${runner[@]}" <<< "$psk" > /run/held-reply 2>/dev/null &
    staller=$!
    for _ in $(turns 200); do
        [ -s /run/held ] && break
        sleep 0.05
    done
    check "$name: the script was held" [ -s /run/held ]
    kill -KILL "$victim"
    check "$name: the hostapd it checked has gone" gone "$victim"
    newcomer=
    check "$name: another process took its pid" take_pid "$victim" "${newcomer_as[@]}"
    kill -USR1 "$staller" 2>/dev/null || true
    wait "$staller" || true
    check "$name: reply '$want'" [ "$(cat /run/held-reply)" = "$want" ]
    check "$name: the process that took the pid lives" running "$newcomer"
    kill "$newcomer" 2>/dev/null || true
    gone "$newcomer" || true
    as_user_b "$script" --teardown-any > /dev/null 2>&1 || true
    check "$name: nothing of the user's left running" none_ours
done

# The hotspot's address over the machine's LAN, as the user: refused, nothing changes.
urow "setIP over the machine's LAN" "address in use" yes --setIP pivora0 192.168.60.1
urow "setIP in another range" "invalid arguments" no --setIP pivora0 10.20.5.1
check "after the user's setIP rows the routes are as they were" \
    [ "$(ip -4 route show table all | grep -v pivora0)" = "$routes_before" ]

# The radio verbs reach the suite's own radio, adapter and its links only. The machine's radios
# as a fake sysfs shows them: Wi-Fi at rfkill0, the suite's Bluetooth radio hci0 at rfkill2 (the
# first Bluetooth entry: 2 comes before 10 although its name sorts after), a second adapter hci1
# at rfkill10, each adapter with a link of its own.
mount -t tmpfs none /sys/class
for radio in "0 wlan phy0" "2 bluetooth hci0" "10 bluetooth hci1"; do
    read -r index type name <<< "$radio"
    mkdir -p "/sys/class/rfkill/rfkill$index"
    echo "$type" > "/sys/class/rfkill/rfkill$index/type"
    echo "$name" > "/sys/class/rfkill/rfkill$index/name"
done
printf 'Connections:\n\t> ACL 11:22:33:44:55:66 handle 256 state 1 lm MASTER\n' > /run/bt-con-hci0
printf 'Connections:\n\t> ACL 77:88:99:AA:BB:CC handle 12 state 1 lm MASTER\n' > /run/bt-con-hci1
for tool in rfkill hciconfig hcitool; do
    printf '#!/bin/sh\n[ "$1 $3" = "-i con" ] && exec cat /run/bt-con-"$2"\necho "%s $*" >> /run/radio.log\n' "$tool" \
        > /usr/local/sbin/$tool
    chmod 0755 /usr/local/sbin/$tool
done
: > /run/radio.log
urow "unblock the suite's radio" "" no --unblock 2
urow "unblock the Wi-Fi radio" "not the suite's radio" yes --unblock 0
urow "unblock a second Bluetooth radio" "not the suite's radio" yes --unblock 10
urow "unblock a radio that is none" "not the suite's radio" yes --unblock 7
urow "btup the suite's adapter" "" no --btup hci0
urow "btup a second adapter" "not the suite's adapter" yes --btup hci1
urow "btup an adapter that is none" "not the suite's adapter" yes --btup hci9
urow "nohidden the suite's adapter" "" no --nohidden hci0
urow "nohidden a second adapter" "not the suite's adapter" yes --nohidden hci1
urow "disconbt the link of the suite's adapter" "" no --disconbt hci0 11:22:33:44:55:66
urow "disconbt a link of a second adapter" "not the suite's adapter" yes --disconbt hci1 77:88:99:AA:BB:CC
urow "disconbt a peer without a link to the suite's adapter" "not a peer of the suite's adapter" yes \
    --disconbt hci0 77:88:99:AA:BB:CC
check "the radio tools ran only for the suite's radio" [ "$(cat /run/radio.log)" = "$(printf '%s\n' \
    "rfkill unblock 2" "hciconfig hci0 up" "hciconfig hci0 piscan" "hcitool -i hci0 dc 11:22:33:44:55:66")" ]
rm -r /sys/class/rfkill/rfkill2 /sys/class/rfkill/rfkill10
urow "unblock on a machine without a Bluetooth radio" "not the suite's radio" yes --unblock 2
urow "btup on a machine without a Bluetooth radio" "not the suite's adapter" yes --btup hci0
umount /sys/class

# A hostapd that does not come up is an error, and leaves no configuration behind.
ip link add pivora0 type veth peer name pivora0p
printf '#!/bin/sh\nexit 1\n' > /usr/local/sbin/hostapd
check "hostapd failure reported" [ "$(run --hostapd 36 "$ssid" - 1 <<< "$psk")" = "hostapd failed" ]
check "no config after failure" [ ! -e /run/tavlio/private/hostapd.conf ]

# A start whose hostapd writes a pid file that names none of it (pid 1, or nothing within the
# wait) stops the hostapd it started, and only that one: root's stand-ins with our very command
# line, one in a process namespace below this one and one started by hand, survive it and every
# other path, the script run as root as the issue's machine did.
good_hostapd=/run/hostapd.good
cp "$here/fakebin/hostapd" "$good_hostapd"
cp "$good_hostapd" /usr/local/sbin/hostapd
run --virt wlan0 pivora0 >/dev/null || true
check "a hostapd for the strays' configuration" [ "$(run --hostapd 36 "$ssid" - 1 <<< "$psk")" = "" ]
# running_hostapds: every hostapd stand-in that runs, whoever's (not its loop's copies, not zombies,
# not one that has gone since it was listed).
running_hostapds() {
    local pid parent state
    for pid in $(pgrep -x hostapd); do
        parent=$(awk '/^PPid:/ {print $2}' /proc/"$pid"/status 2>/dev/null)
        [ "$(cat /proc/"$parent"/comm 2>/dev/null)" = hostapd ] && continue
        state=$(awk '/^State:/ {print $2}' /proc/"$pid"/status 2>/dev/null)
        if [ -n "$state" ] && [ "$state" != Z ]; then echo "$pid"; fi
    done | sort -n
}
# only_strays: no hostapd runs but the two strays, once what ends has ended.
only_strays() {
    for _ in $(turns 60); do
        [ "$(running_hostapds | tr '\n' ' ')" = "$(printf '%s\n' "$below_pid" "$stray" | sort -n | tr '\n' ' ')" ] && return 0
        sleep 0.05
    done
    running_hostapds >&2
    return 1
}
run --teardown >/dev/null || true
run --hostapd 36 "$ssid" - 1 <<< "$psk" >/dev/null
before=$(running_hostapds)
differ() { ! cmp -s "$1" "$2"; }
kept=$(cat /run/tavlio/hostapd.pid)
# The namespace lasts as long as its first process, which waits.
unshare -p -f sh -c '/usr/local/sbin/hostapd -B -P /run/tavlio/hostapd.pid /run/tavlio/private/hostapd.conf; exec sleep 600' &
below_ns=$!
# The stand-in's first process is listed until it has gone, its loop running on alone; the
# namespace's first process becomes sleep only after that, so what is listed from then on is the
# loop. Either may be missing yet, which under set -e must not end the suite.
below_pid=
for _ in $(turns 100); do
    below_init=$(pgrep -P "$below_ns" | head -n 1 || true)
    if [ -n "$below_init" ] && [ "$(cat /proc/"$below_init"/comm 2>/dev/null)" = sleep ]; then
        below_pid=$(running_hostapds | grep -vxF "$before" | head -n 1 || true)
        [ -n "$below_pid" ] && break
    fi
    sleep 0.05
done
stray=$(by_hand)
echo "$kept" > /run/tavlio/hostapd.pid
check "the one below runs in another process namespace" \
    [ "$(readlink /proc/"$below_pid"/ns/pid)" != "$(readlink /proc/self/ns/pid)" ]
check "the stray has our command line" grep -q "hostapd -B -P /run/tavlio/hostapd.pid" <(tr '\0' ' ' < /proc/"$stray"/cmdline)
run --kill "$kept" >/dev/null
check "strays beside a start and its stop" only_strays
for form in "pid 1" nothing; do
    if [ "$form" = "pid 1" ]; then
        sed 's/^echo \$! > "\$3"$/echo 1 > "$3"/' "$good_hostapd" > /usr/local/sbin/hostapd
    else
        sed 's/^echo \$! > "\$3"$/:/' "$good_hostapd" > /usr/local/sbin/hostapd
    fi
    check "a hostapd that writes $form: the stand-in was changed" differ "$good_hostapd" /usr/local/sbin/hostapd
    check "a hostapd that writes $form: start fails" [ "$(run --hostapd 36 "$ssid" - 1 <<< "$psk")" = "hostapd failed" ]
    check "a hostapd that writes $form: the one started is stopped, the strays live" only_strays
    check "a hostapd that writes $form: no run-time file left" [ ! -e /run/tavlio/hostapd.pid -a ! -e /run/tavlio/private/hostapd.conf ]
done
cp "$good_hostapd" /usr/local/sbin/hostapd
check "strays beside a good start" [ "$(run --hostapd 36 "$ssid" - 1 <<< "$psk")" = "" ]
check "strays beside a reload" [ "$(run --reload 40 "$ssid" - 0 "$(cat /run/tavlio/hostapd.pid)" <<< "$psk")" = "" ]
check "strays beside a teardown" [ "$(run --teardown)" = "" ]
check "strays beside a start teardown" [ "$(run --teardown-any)" = "" ]
check "strays after every path" only_strays
kill "$below_pid" "$stray" "$below_ns"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
INNER
