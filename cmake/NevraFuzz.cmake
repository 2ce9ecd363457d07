# libFuzzer build (clang only, its own build tree): every object carries coverage and the
# sanitizers, and fuzz/ adds one target per parser. scripts/test.sh configures it as build-fuzz.
option(NEVRA_FUZZ "Build the libFuzzer targets of fuzz/ (needs clang)" OFF)
# Fixed, so that a ctest run cannot fail on an input that the run before never tried; the longer
# runs of the README call the targets directly and draw a random seed.
set(NEVRA_FUZZ_SEED 1 CACHE STRING "libFuzzer seed of the ctest runs of the fuzz targets")
if(NEVRA_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT CMAKE_C_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "NEVRA_FUZZ needs clang: -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
