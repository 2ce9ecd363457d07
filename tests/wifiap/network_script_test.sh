#!/bin/bash
# The network script's verbs that can really run here, inside network, mount and process
# namespaces of the test's own: a dummy card, the virtual interface (a veth standing in for the AP interface),
# its address, a stand-in hostapd, firewall rules and ports. After the stop verbs nothing of
# them is left, and no output ever carries the key. Then each whitelisted verb's hostile cases,
# run as another user with the daemon's capabilities (the table further down).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
script="$here/../../platform/network/tavlio_network"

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

exec unshare -n -m -p -f --mount-proc --propagation private bash -s "$script" "$here" <<'INNER'
set -euo pipefail
script=$1 here=$2
passes=0 failures=0
check() {  # check NAME COMMAND...
    if "${@:2}"; then echo "ok: $1"; passes=$((passes + 1)); else echo "FAILED: $1"; failures=$((failures + 1)); fi
}

# A process that has ended may stay a zombie for a moment, until whoever inherited it reaps it.
ended() {
    local state
    for _ in $(seq 100); do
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
check "config 0600" [ "$(stat -c %a /run/tavlio/private/hostapd.conf)" = 600 ]
check "reload" [ "$(run --reload 40 "$ssid" "$psk" 0 "$pid")" = "" ]
check "reload rewrote the config" grep -qx channel=40 /run/tavlio/private/hostapd.conf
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
check "no hostapd left" ended "$pid"
check "no config left" [ ! -e /run/tavlio/private/hostapd.conf ]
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
sleep 600 &
bystander=$!
mkdir -p /run/tavlio && echo "$bystander" > /run/tavlio/hostapd.pid
check "teardown over a pid file naming another process" [ "$(run --teardown)" = "" ]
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
# --randomPort(Del)     | a port, on pivora0 only           | numbers out of range            | refused (above)
# --virt, --setIP,      | the card beside which pivora0 is  | another interface               | refused (above): only pivora0
# --delVirt             | made, its address                 |                                 | is made, addressed, removed
# --unmanaged           | a MAC address                     | another interface's MAC         | nothing is written: the
#                       |                                   |                                 | install's file names pivora0
# --unblock, --btup,    | rfkill index, adapter name, peer  | words with shell characters     | refused by the whitelist; the
# --nohidden, --disconbt| MAC                               |                                 | tools run without a shell
# -s, --nopluginInput,  | nothing                           | -                               | read only, or nothing done
# --nopluginNull        |                                   |                                 |
# --exit (the daemon's) | ending the user's own daemon      | -                               | its teardown runs (above)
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
    for _ in $(seq 60); do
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
check "root's hostapd" [ "$(run --hostapd 36 "$ssid" "$psk" 1)" = "" ]
rootpid=$(cat "$pidfile" || true)
urow "teardown beside root's hostapd" "" no --teardown
check "root's hostapd lives after the user's teardown" alive "$rootpid"
urow "kill of root's hostapd" "invalid arguments" no --kill "$rootpid"
urow "reload of root's hostapd" "invalid arguments" no --reload 40 "$ssid" "$psk" 0 "$rootpid"
echo "$rootpid" > "$pidfile"
urow "cast start with a pid file naming root's hostapd" "" no --hostapd 36 "$ssid" "$psk" 1
check "root's hostapd lives after the user's cast start" alive "$rootpid"
userpid=$(as_user pgrep -F "$pidfile" -x hostapd || true)
check "the user's cast program finds its hostapd by the pid file" users_hostapd "$userpid"
urow "the user's own stop" "" no --kill "$userpid"
check "the user's hostapd is gone" ended "$userpid"
kill "$rootpid" 2>/dev/null || true
ended "$rootpid" || true

# A root run that ended without its stop (its files left, root's), then a user's run: it casts.
check "root's run again" [ "$(run --hostapd 36 "$ssid" "$psk" 1)" = "" ]
rootpid=$(cat "$pidfile" || true)
kill "$rootpid" 2>/dev/null || true
ended "$rootpid" || true
check "root's files are left" [ "$(stat -c %u "$key" "$pidfile" | sort -u)" = 0 ]
urow "user's run after root's" "" no --hostapd 40 "$ssid" "$psk" 1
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
    urow "$short a link: cast start" "" yes --hostapd 36 "$ssid" "$psk" 1
    check "$short a link: now a file of the user's" [ "$(stat -c '%F %U' "$name")" = "regular file nobody" ]
    stop_ours
    mkfifo "$name"
    urow "$short a FIFO: teardown" "" yes --teardown
    check "$short a FIFO: gone" [ ! -e "$name" ]
    mkfifo "$name"
    urow "$short a FIFO: cast start" "" yes --hostapd 36 "$ssid" "$psk" 1
    stop_ours
    rm -f "$name"
    mkdir "$name"
    echo kept > "$name/file"
    urow "$short a folder: teardown" "teardown failed: files" yes --teardown
    urow "$short a folder: cast start" "hostapd config failed" yes --hostapd 36 "$ssid" "$psk" 1
    check "$short a folder: nothing left running" none_ours
    check "$short a folder: kept" [ "$(cat "$name/file")" = kept ]
    rm -r "$name"
done
check "no key file left by the rows" [ -z "$(ls -A /run/tavlio/private)" ]

# The run folder not as the install makes it: a link, another user's, another mode. It is not
# used: nothing is written through it, and no hotspot starts.
mv /run/tavlio /run/tavlio.install
ln -s /run/outside/folder /run/tavlio
urow "run folder a link: cast start" "hostapd config failed" yes --hostapd 36 "$ssid" "$psk" 1
urow "run folder a link: teardown" "teardown failed: files" yes --teardown
check "run folder a link: nothing left running" none_ours
rm /run/tavlio
for form in "daemon 755" "root 777" "root 1777" "root 775"; do
    mkdir -p /run/tavlio/private
    chown "${form% *}" /run/tavlio
    chmod "${form#* }" /run/tavlio
    urow "run folder $form: cast start" "hostapd config failed" yes --hostapd 36 "$ssid" "$psk" 1
    check "run folder $form: nothing left running" none_ours
    check "run folder $form: no key written" [ -z "$(ls -A /run/tavlio/private)" ]
    rm -r /run/tavlio
done
mv /run/tavlio.install /run/tavlio
chmod 0711 /run/tavlio/private
urow "key folder of another mode: cast start" "hostapd config failed" yes --hostapd 36 "$ssid" "$psk" 1
chmod 0700 /run/tavlio/private
urow "the install's run folder again: cast start" "" no --hostapd 36 "$ssid" "$psk" 1
urow "the install's run folder again: teardown" "" no --teardown
check "nothing of the user's left running" none_ours

# A hostapd that does not come up is an error, and leaves no configuration behind.
ip link add pivora0 type veth peer name pivora0p
printf '#!/bin/sh\nexit 1\n' > /usr/local/sbin/hostapd
check "hostapd failure reported" [ "$(run --hostapd 36 "$ssid" "$psk" 1)" = "hostapd failed" ]
check "no config after failure" [ ! -e /run/tavlio/private/hostapd.conf ]

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
INNER
