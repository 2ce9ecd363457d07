# The discovery library's stand-in (platform/lokari); it finds our driver table by name at run time.
target_link_libraries(nevra PRIVATE lokari)
