#!/usr/bin/env bash
# Timeline of the whole-system run (tests/system/wholesystem.py): from the launcher's start to the
# assistant window, the QR code on screen, the phone on the hotspot, the pairing and the first
# frame painted in the mirror window, each as one "name: value ms" line. Run by hand:
#   bash bench/system/whole_timeline.sh [BUILD_DIR]    (default build-test, built with its tests)
# The test command runs it once too (ctest label bench). Exit status 77: no namespaces here.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build-test}" && pwd)
# The user drags a file from the suites' drag source, built with them in tests/support.
drag_source="$build/tests/support/tavlio_dragsource"
if [[ ! -x $drag_source ]]; then
    echo "$drag_source is not built: build $build with its tests (NEVRA_BUILD_TESTS=ON)" >&2
    exit 1
fi
status=0
out=$(/usr/bin/python3 "$top/tests/system/wholesystem.py" --build "$build" --timeline \
        --drag-source "$drag_source" 2>&1) || status=$?
if ((status == 77)); then
    printf '%s\n' "$out" >&2
    exit 77
fi
if ((status != 0)); then
    printf '%s\n' "$out" >&2
    echo "the whole-system run failed" >&2
    exit 1
fi
printf '%s\n' "$out" | grep -E '^[A-Za-z][A-Za-z ]*: [0-9]+ ms$'
