# One factor stretches every deadline a test waits for and every ctest time limit, for a slow or
# busy machine: NEVRA_TEST_TIME_SCALE (a whole number; from the environment when the build is
# configured, 1 by default), times 3 for the AddressSanitizer build and 6 for the ThreadSanitizer
# one. The tests read the product from their environment (NevraTest::Scaled, SLACK in Python).
set(NEVRA_TEST_TIME_SCALE "$ENV{NEVRA_TEST_TIME_SCALE}" CACHE STRING
    "Factor for the test deadlines and ctest time limits (whole number; empty means 1)")
if(NEVRA_TEST_TIME_SCALE STREQUAL "")
    set(NEVRA_TIME_FACTOR 1)
elseif(NEVRA_TEST_TIME_SCALE MATCHES "^[1-9][0-9]*$")
    set(NEVRA_TIME_FACTOR ${NEVRA_TEST_TIME_SCALE})
else()
    message(FATAL_ERROR "NEVRA_TEST_TIME_SCALE must be a whole number of 1 or more, not '${NEVRA_TEST_TIME_SCALE}'")
endif()
if(NEVRA_TSAN)
    math(EXPR NEVRA_TIME_FACTOR "${NEVRA_TIME_FACTOR} * 6")
elseif(NEVRA_SANITIZE OR NEVRA_FUZZ)
    math(EXPR NEVRA_TIME_FACTOR "${NEVRA_TIME_FACTOR} * 3")
endif()

if(NEVRA_TSAN)
    add_custom_target(nevra_tsan_suites)
endif()

# nevra_test_limit(VAR seconds): the ctest time limit for a test whose quiet-machine budget is
# seconds, stretched like its waits.
function(nevra_test_limit var seconds)
    math(EXPR limit "${seconds} * ${NEVRA_TIME_FACTOR}")
    set(${var} ${limit} PARENT_SCOPE)
endfunction()

# nevra_add_gtest(NAME LABEL label SOURCES ... [LIBS ...] [WRAPPER cmd ...] [TIMEOUT s] [SHARDS n])
# One GoogleTest executable is one ctest entry, labelled with its subsystem.
# WRAPPER runs the test under a helper, e.g. the private system bus. SHARDS splits a suite whose
# cases mostly wait out stretched time-outs into n entries (NAME_1 ...), GoogleTest's own
# sharding, which ctest runs side by side.
function(nevra_add_gtest name)
    cmake_parse_arguments(T "" "LABEL;TIMEOUT;SHARDS" "SOURCES;LIBS;WRAPPER;ENV" ${ARGN})
    if(NOT T_LABEL)
        message(FATAL_ERROR "test ${name} needs a LABEL")
    endif()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
    target_compile_definitions(${name} PRIVATE
        NEVRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        NEVRA_BINARY_DIR="${PROJECT_BINARY_DIR}")
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    nevra_test_limit(T_TIMEOUT ${T_TIMEOUT})
    set(labels ${T_LABEL})
    # The ThreadSanitizer run takes the suites without windows; the window suites stay with the
    # main build, where Qt's uninstrumented threads cannot raise false reports.
    if(NEVRA_TSAN AND NOT T_LABEL MATCHES "^(assistant|castwindow)$")
        list(APPEND labels tsan)
        add_dependencies(nevra_tsan_suites ${name})
    endif()
    if(NOT T_SHARDS)
        add_test(NAME ${name} COMMAND ${T_WRAPPER} $<TARGET_FILE:${name}>)
        set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT}
            ENVIRONMENT "${NEVRA_TEST_ENV};${T_ENV}")
        return()
    endif()
    math(EXPR last "${T_SHARDS} - 1")
    foreach(shard RANGE ${last})
        math(EXPR number "${shard} + 1")
        add_test(NAME ${name}_${number} COMMAND ${T_WRAPPER} $<TARGET_FILE:${name}>)
        set_tests_properties(${name}_${number} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT}
            ENVIRONMENT "${NEVRA_TEST_ENV};${T_ENV};GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${shard}")
    endforeach()
endfunction()

# Qt Test's watchdog ends a program whose test function runs past five minutes, and in Qt 5.15 it
# may count from an earlier function than the one running: at the longest time limit ctest gives
# a window suite (300 s), stretched like it, so that only ctest's own limit governs.
math(EXPR NEVRA_QT_FUNCTION_MS "300000 * ${NEVRA_TIME_FACTOR}")

# The Qt programs that the build runs (the artwork) and the suites' get a runtime folder of the
# build tree's: without XDG_RUNTIME_DIR each makes /tmp/runtime-<user> (root's, inside the suites'
# namespaces) and leaves it. Qt takes only a folder of the user's own that no one else may enter.
set(NEVRA_RUNTIME_DIR "${PROJECT_BINARY_DIR}/qt-runtime")
file(MAKE_DIRECTORY "${NEVRA_RUNTIME_DIR}")
file(CHMOD "${NEVRA_RUNTIME_DIR}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# Sanitizer reports must fail the run, never scroll past.
set(NEVRA_TEST_ENV
    "ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
    "TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1"
    "NEVRA_PYTHON=/usr/bin/python3"
    "NEVRA_TEST_TIME_SCALE=${NEVRA_TIME_FACTOR}"
    "QTEST_FUNCTION_TIMEOUT=${NEVRA_QT_FUNCTION_MS}"
    "XDG_RUNTIME_DIR=${NEVRA_RUNTIME_DIR}")

# What the window suites load and where they draw is theirs to choose, whatever the caller's shell
# exports: no GL integration (none of the windows draws with GL, and Qt's GLX probe loads a GL
# driver whose leftovers the leak check cannot name), no platform theme, style, input method or
# plugin folder of the caller's, and none of the caller's displays (a suite draws offscreen or on
# an X server of its own; the desktop's would take its raw X requests). NEVRA_WINDOW_ENV goes into
# a suite's ENVIRONMENT, NEVRA_WINDOW_ENV_CLEARED into its ENVIRONMENT_MODIFICATION.
set(NEVRA_WINDOW_ENV "QT_XCB_GL_INTEGRATION=none")
set(NEVRA_DESKTOP_ENV_CLEARED "DISPLAY=unset:" "WAYLAND_DISPLAY=unset:" "XAUTHORITY=unset:")
set(NEVRA_WINDOW_ENV_CLEARED
    "QT_QPA_PLATFORMTHEME=unset:" "QT_STYLE_OVERRIDE=unset:" "QT_IM_MODULE=unset:" "QT_PLUGIN_PATH=unset:"
    "QT_QPA_PLATFORM_PLUGIN_PATH=unset:" ${NEVRA_DESKTOP_ENV_CLEARED})
