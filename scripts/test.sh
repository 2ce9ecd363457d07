#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer
# (warnings are errors here) and runs every test suite, then builds the fuzz targets with clang
# in build-fuzz and runs each for a short while on its seeds (label fuzz). Arguments go to ctest;
# with arguments the fuzz targets run only when they name the fuzz label.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build-test -G Ninja -DNEVRA_SANITIZE=ON -DNEVRA_WERROR=ON \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-test -j "$(nproc)"
ctest --test-dir build-test --output-on-failure -j "$(nproc)" "$@"

if (($# == 0)) || [[ " $* " == *fuzz* ]]; then
    # Only the fuzz targets and what they link are built in this tree.
    cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
          -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNEVRA_FUZZ=ON -DNEVRA_BUILD_TESTS=OFF \
          -DNEVRA_BUILD_BENCH=OFF >/dev/null
    cmake --build build-fuzz --target nevra_fuzz_targets -j "$(nproc)"
    ctest --test-dir build-fuzz --output-on-failure -j "$(nproc)" -L fuzz
fi
