#!/usr/bin/env bash
# Timeline of the whole-system run (tests/system/wholesystem.py): from the launcher's start to the
# assistant window, the QR code on screen, the phone on the hotspot, the pairing and the first
# frame painted in the mirror window, each as one "name: value ms" line. Run by hand, never by ctest:
#   bash bench/system/whole_timeline.sh [BUILD_DIR]    (default build-test, built with its tests)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build-test}" && pwd)
if ! out=$(/usr/bin/python3 "$top/tests/system/wholesystem.py" --build "$build" --timeline \
        --drag-source "$build/tests/system/tavlio_dragsource" 2>&1); then
    printf '%s\n' "$out" >&2
    echo "the whole-system run failed" >&2
    exit 1
fi
printf '%s\n' "$out" | grep -E '^[A-Za-z][A-Za-z ]*: [0-9]+ ms$'
