#!/usr/bin/env bash
# Runs a command with a private dbus-daemon standing in for the system bus.
# The bus uses the project's own policy file; DBUS_SYSTEM_BUS_ADDRESS points at it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

dir=$(mktemp -d /tmp/nevra-bus.XXXXXX)
chmod 0755 "$dir"
sed -e "s|@SOCKET@|$dir/bus|" -e "s|@POLICY@|$top/daemon/com.velmora.tavlio.conf|" \
    "$here/system-bus.conf.in" > "$dir/bus.conf"

dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile --print-address=3 3>"$dir/address" &
bus_pid=$!
cleanup() { kill "$bus_pid" 2>/dev/null || true; wait "$bus_pid" 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT

# Up to 5 s, stretched by the run's time factor (its whole part) on a busy machine.
scale=${NEVRA_TEST_TIME_SCALE:-1}
scale=${scale%%.*}
[[ $scale =~ ^[1-9][0-9]*$ ]] || scale=1
for _ in $(seq $((100 * scale))); do
    [[ -S "$dir/bus" && -s "$dir/address" ]] && break
    sleep 0.05
done
[[ -S "$dir/bus" ]] || { echo "private system bus did not start" >&2; exit 1; }
chmod 0666 "$dir/bus"

export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus"
"$@"
