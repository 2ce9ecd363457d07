#!/usr/bin/env bash
# pivora_gl_test run through ctest from a shell that exports the GL integration that brings in
# the GL driver, and a theme, style, input method and plugin folder of its own: the suite's
# choice still holds. The inner ctest gets a folder of its own, so that its log does not take
# the place of the outer run's.
#   glshell_test.sh CTEST CASTWINDOW_BUILD_DIR
set -uo pipefail
ctest=$1
suites=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
printf 'subdirs("%s")\n' "$suites" >"$scratch/CTestTestfile.cmake"
out=$(env QT_XCB_GL_INTEGRATION=xcb_glx QT_QPA_PLATFORMTHEME=gtk3 QT_STYLE_OVERRIDE=windows QT_IM_MODULE=xim \
    QT_PLUGIN_PATH="$scratch" "$ctest" --test-dir "$scratch" -R '^pivora_gl_test$' --output-on-failure 2>&1)
status=$?
echo "$out"
if [[ $status -ne 0 || $out != *"pivora_gl_test "*" Passed"* ]]; then
    echo "FAIL: the window suite with the shell's GL integration exported: status $status"
    exit 1
fi
echo "the suite's own choice holds"
