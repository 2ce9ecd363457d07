#!/usr/bin/env bash
# What the first command (scripts/run.sh) sets up for a user who wants to cast:
#  - every tool, Python module and font that the installed programs and scripts use comes from
#    a package of the run-time list of scripts/install-deps.sh (which that command installs);
#  - the system-bus check says what to do where no system bus runs, and passes where one does.
# Run under the private system bus of tests/support/with-system-bus.sh.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mapfile -t runtime < <(bash "$top/scripts/install-deps.sh" --print-runtime)
in_runtime() {
    local p
    for p in "${runtime[@]}"; do [[ $p == "$1" ]] && return 0; done
    return 1
}
# The package that installed a file, or nothing. With merged /usr, dpkg may know a program by
# its name in /bin or /sbin.
owner() {
    local file
    file=$(readlink -f "$1")
    { dpkg -S "$file" || dpkg -S "${file#/usr}"; } 2>/dev/null | head -n1 | cut -d: -f1
}

# The tools run by the core library (hotspot, Bluetooth, the default save folder), the network
# script and the install.
for tool in iw hostapd rfkill iptables ip ethtool ifconfig pgrep hciconfig hcitool bluetoothctl setcap setpriv dbus-send \
    xdg-user-dir; do
    path=$(PATH=/usr/sbin:/usr/bin:/sbin:/bin command -v "$tool")
    if [[ -z $path ]]; then
        fail "$tool is not installed (run scripts/install-deps.sh)"
        continue
    fi
    package=$(owner "$path")
    # dbus-send comes with dbus, by its dependency dbus-bin.
    [[ $package == dbus-bin ]] && package=dbus
    in_runtime "$package" || fail "$tool ($path) comes from '$package', which is not in the run-time list"
done

# The Bluetooth agent's modules, loaded by Debian's interpreter.
for module in dbus gi; do
    file=$(/usr/bin/python3 -c "import $module, sys; sys.stdout.write($module.__file__)" 2>/dev/null)
    if [[ -z $file ]]; then
        fail "python module $module is missing"
        continue
    fi
    package=$(owner "$file")
    in_runtime "$package" || fail "python module $module comes from '$package', not from the run-time list"
done

# The font the windows name.
font=$(fc-match -f '%{family}\n%{file}\n' "Noto Sans CJK SC")
family=$(sed -n 1p <<<"$font")
[[ ",$family," == *",Noto Sans CJK SC,"* ]] || fail "the font Noto Sans CJK SC is missing (fc-match gives: $family)"
package=$(owner "$(sed -n 2p <<<"$font")")
in_runtime "$package" || fail "the font comes from '$package', not from the run-time list"

# The system-bus check, with the bus of this test and without any.
if ! out=$(bash "$top/scripts/check-system-bus.sh" 2>&1); then
    fail "the bus check refuses a running system bus: $out"
fi
out=$(DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/socket bash "$top/scripts/check-system-bus.sh" 2>&1)
status=$?
[[ $status -eq 1 ]] || fail "the bus check ends with $status without a bus"
[[ $out == *"no system D-Bus answers at unix:path=/nonexistent/socket"* && $out == *"start it as root with:"* ]] ||
    fail "the bus check does not say what to do: $out"

if ((failures > 0)); then
    exit 1
fi
echo "set-up checks passed"
