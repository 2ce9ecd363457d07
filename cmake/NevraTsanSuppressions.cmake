# The ThreadSanitizer suppressions of tests/tsan.supp, compiled into every program of the
# ThreadSanitizer tree (its runtime asks __tsan_default_suppressions for them) instead of read
# from the checkout at run time: the suites run some programs as other users, who may not read a
# checkout in a home folder. Included at the end of the top-level CMakeLists.txt.
set(tsan_supp "${PROJECT_SOURCE_DIR}/tests/tsan.supp")
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${tsan_supp}")
file(STRINGS "${tsan_supp}" tsan_lines)
set(tsan_text "")
foreach(line IN LISTS tsan_lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
        continue()
    endif()
    string(REPLACE "\\" "\\\\" line "${line}")
    string(REPLACE "\"" "\\\"" line "${line}")
    string(APPEND tsan_text "\n    \"${line}\\n\"")
endforeach()
set(tsan_source "${PROJECT_BINARY_DIR}/tsan_suppressions.c")
file(CONFIGURE OUTPUT "${tsan_source}" CONTENT "// Made from tests/tsan.supp when the build is configured.
const char* __tsan_default_suppressions(void);
const char* __tsan_default_suppressions(void)
{
    return \"\"@tsan_text@;
}
" @ONLY)

# Every program of the tree, wherever it is defined.
function(nevra_tsan_add_suppressions dir)
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(type STREQUAL "EXECUTABLE")
            target_sources(${target} PRIVATE "${tsan_source}")
        endif()
    endforeach()
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    foreach(subdir IN LISTS subdirs)
        nevra_tsan_add_suppressions("${subdir}")
    endforeach()
endfunction()
nevra_tsan_add_suppressions("${PROJECT_SOURCE_DIR}")
