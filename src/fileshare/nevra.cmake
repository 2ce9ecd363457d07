# File transfer: SHA-256 digests of chunks and whole files.
find_package(OpenSSL REQUIRED)
target_link_libraries(nevra PRIVATE OpenSSL::Crypto)
