#!/usr/bin/env bash
# Installs every Debian package that the build and the tests need.
# Idempotent: when everything is present it prints nothing and changes nothing.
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
TEST_PACKAGES=(
    dbus dbus-bin systemd libglib2.0-bin
    xvfb xdotool x11-utils zbar-tools ffmpeg
    wpasupplicant openssl iproute2 libcap2-bin util-linux procps
    python3 python3-cryptography
    iptables python3-dbus python3-gi
    fonts-noto-cjk openbox
    at-spi2-core
    strace gdb
    # llvm-symbolizer: without it (recommends are not installed) sanitizer and fuzz reports
    # carry addresses instead of functions and lines.
    llvm
)

missing=()
for pkg in "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

if ((${#missing[@]} == 0)); then
    exit 0
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
