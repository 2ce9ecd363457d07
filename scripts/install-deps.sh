#!/usr/bin/env bash
# Installs every Debian package that the build, the installed suite at run time and the tests
# need. Idempotent: when everything is present it prints nothing and changes nothing.
#   install-deps.sh --print-runtime    lists the run-time packages, one a line, and installs nothing
set -euo pipefail

BUILD_PACKAGES=(
    build-essential cmake ninja-build pkg-config
    qtbase5-dev qtbase5-dev-tools
    libssl-dev libsystemd-dev libx11-dev
    libjsoncpp-dev libcjson-dev
    libavcodec-dev libavutil-dev libswscale-dev libyuv-dev
    libqrencode-dev libbluetooth-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libcap-dev
    clang libclang-rt-dev
)
# What the installed programs and scripts call or load at run time: the hotspot's tools (iw,
# hostapd, rfkill, iptables, ip, ethtool, ifconfig, pgrep, and setpriv, by which the network
# script drops CAP_KILL), BlueZ and its tools, the system bus, the Bluetooth agent's Python
# modules, setcap for the launchers' capabilities, the font that the windows name, and
# xdg-user-dir, which names the desktop folder where received files go.
RUNTIME_PACKAGES=(
    iw hostapd rfkill iptables iproute2 ethtool net-tools procps util-linux
    bluez dbus
    python3 python3-dbus python3-gi
    libcap2-bin
    fonts-noto-cjk
    xdg-user-dirs
)
if [[ "${1:-}" == "--print-runtime" ]]; then
    printf '%s\n' "${RUNTIME_PACKAGES[@]}"
    exit 0
fi
# What only the tests and benchmarks need, beside the run-time packages above.
TEST_PACKAGES=(
    dbus-bin systemd libglib2.0-bin
    xvfb xdotool x11-utils zbar-tools ffmpeg
    wpasupplicant openssl
    python3-cryptography
    openbox xcompmgr picom x11-xserver-utils xauth
    # What a desktop has: Mesa's GL driver, which the window suites must hold beside.
    libgl1-mesa-dri
    # The demonstration test plays a desktop user who calls it through sudo.
    sudo
    at-spi2-core
    strace gdb
    # The accept bench loads the host beside its floods.
    stress-ng
    gstreamer1.0-tools gstreamer1.0-libav gstreamer1.0-plugins-good gstreamer1.0-x libxext-dev
    # llvm-symbolizer: without it (recommends are not installed) sanitizer and fuzz reports
    # carry addresses instead of functions and lines.
    llvm
)

# One query for all: the first command runs this each time.
all=("${BUILD_PACKAGES[@]}" "${RUNTIME_PACKAGES[@]}" "${TEST_PACKAGES[@]}")
declare -A installed=()
while read -r pkg status; do
    [[ "$status" == "install ok installed" ]] && installed[${pkg%%:*}]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${all[@]}" 2>/dev/null || true)
missing=()
for pkg in "${all[@]}"; do
    [[ -n "${installed[$pkg]:-}" ]] || missing+=("$pkg")
done

if ((${#missing[@]} == 0)); then
    exit 0
fi

if [[ $EUID -ne 0 ]]; then
    echo "missing packages: ${missing[*]}; installing them needs root: sudo bash scripts/install-deps.sh" >&2
    exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
