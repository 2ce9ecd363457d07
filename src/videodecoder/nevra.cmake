# H.264 decoding and RGB conversion (FFmpeg) and the full-screen resize (libyuv).
pkg_check_modules(NEVRA_AV REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)
find_path(NEVRA_YUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(NEVRA_YUV_LIBRARY yuv REQUIRED)
target_include_directories(nevra PRIVATE "${NEVRA_YUV_INCLUDE_DIR}")
target_link_libraries(nevra PRIVATE PkgConfig::NEVRA_AV "${NEVRA_YUV_LIBRARY}")
