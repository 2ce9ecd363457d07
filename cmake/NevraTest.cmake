# nevra_add_gtest(NAME LABEL label SOURCES ... [LIBS ...] [WRAPPER cmd ...] [TIMEOUT s])
# One GoogleTest executable is one ctest entry, labelled with its subsystem.
# WRAPPER runs the test under a helper, e.g. the private system bus.
function(nevra_add_gtest name)
    cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS;WRAPPER;ENV" ${ARGN})
    if(NOT T_LABEL)
        message(FATAL_ERROR "test ${name} needs a LABEL")
    endif()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
    target_compile_definitions(${name} PRIVATE
        NEVRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        NEVRA_BINARY_DIR="${PROJECT_BINARY_DIR}")
    add_test(NAME ${name} COMMAND ${T_WRAPPER} $<TARGET_FILE:${name}>)
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "${NEVRA_TEST_ENV};${T_ENV}")
endfunction()

# Sanitizer reports must fail the run, never scroll past.
set(NEVRA_TEST_ENV
    "ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
    "NEVRA_PYTHON=/usr/bin/python3")
