# Read by CPack once per generator: the zip keeps the name that says its bitness, the installer
# gets its own.
if(CPACK_GENERATOR STREQUAL "NSIS")
    set(CPACK_PACKAGE_FILE_NAME ${CPACK_DEVICETEST_INSTALLER_NAME})
endif()
