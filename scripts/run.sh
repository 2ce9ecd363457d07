#!/usr/bin/env bash
# Installs what is missing, builds, installs the suite under /opt/apps/com.velmora.tavlio/files
# and starts it the way a user does: through tavlio-launcher.
#
# With --demo it installs the suite inside namespaces of its own instead (nothing outside them
# changes) and runs it there against the simulated phone, which casts a clip to the mirror window
# on the user's display (on Xvfb when there is none, keeping screenshots).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DNEVRA_BUILD_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)"
if [[ "${1:-}" == "--demo" ]]; then
    exec /usr/bin/python3 tests/system/wholesystem.py --build build --demo
fi
cmake --install build >/dev/null

# The daemon serves on the system bus and ends at once without one: say so before starting.
if ! bash scripts/check-system-bus.sh; then
    exit 1
fi

root=/opt/apps/com.velmora.tavlio/files
launcher="$root/tavlio/bin/tavlio-launcher"
if [[ -x "$launcher" && -x "$root/tavlio/bin/Tavlio" ]]; then
    # The assistant is a desktop program: it needs the X display of the user's session.
    if [[ -z "${DISPLAY:-}" ]]; then
        echo "no X display (DISPLAY is not set): start $launcher from the desktop session" >&2
        exit 1
    fi
    exec "$launcher"
fi
echo "the assistant program is not built yet, so nothing is started; installed so far:"
find "$root" -type f 2>/dev/null | sort | sed 's/^/  /'
[[ -d "$root" ]] || echo "  (nothing)"
