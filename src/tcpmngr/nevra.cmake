# Connection management: JSON on the phone channels, cJSON for device-authentication data,
# and the platform stand-ins for the device-authentication and keystore libraries, linked in
# whole; their headers are public because the pairing's header names their records.
pkg_check_modules(NEVRA_JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(NEVRA_CJSON REQUIRED IMPORTED_TARGET libcjson)
target_link_libraries(nevra PUBLIC PkgConfig::NEVRA_JSONCPP PRIVATE PkgConfig::NEVRA_CJSON veldeviceauth velkeystore)
target_include_directories(nevra PUBLIC
    "${PROJECT_SOURCE_DIR}/platform/deviceauth/include"
    "${PROJECT_SOURCE_DIR}/platform/keystore/include")
