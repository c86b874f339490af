# What a Windows user downloads: a zip per bitness and, from the 32-bit build, an installer. The
# install rules beside the targets (src/, check/, devsim/) say what goes in; this file says how it
# is packed.

# Package names follow the version of project(); the program names the 64-bit zip in a message.
set(DeviceTestPackage32 "${PROJECT_NAME}-${PROJECT_VERSION}-win32")
set(DeviceTestPackage64 "${PROJECT_NAME}-${PROJECT_VERSION}-win64")
set(DeviceTestInstaller "${PROJECT_NAME}-${PROJECT_VERSION}-setup")

# The README for Windows users, with Windows line endings so that Notepad shows its lines.
configure_file(${PROJECT_SOURCE_DIR}/res/README.txt.in ${PROJECT_BINARY_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
install(FILES ${PROJECT_BINARY_DIR}/README.txt DESTINATION .)

# Packing installs what is built; the release script builds only the programs and the simulator,
# so installing must not start a build of the tests first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# CPack writes the values below into its own CMake script; without this it would read the NSIS
# commands' quotes and "${...}" back as CMake syntax.
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "DeviceTest developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Device test tool for qelapi2.dll")
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
    set(CPACK_PACKAGE_FILE_NAME ${DeviceTestPackage64})
else()
    set(CPACK_PACKAGE_FILE_NAME ${DeviceTestPackage32})
endif()
# The zip holds a folder of the package's name, so that it unpacks into a folder of its own
# whatever unpacks it, not only Windows' "Extract All".
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)

# The installer's own name is chosen per generator, when CPack runs.
set(CPACK_DEVICETEST_INSTALLER_NAME ${DeviceTestInstaller})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/PackageNames.cmake)

# The installer: per machine under Program Files (32-bit programs, so not the 64-bit folder), a
# Start-menu shortcut to DeviceTest, and an entry under "Apps" that can uninstall it. DeviceCheck
# gets no shortcut: a console program is run from a command prompt, with the library's path.
set(CPACK_PACKAGE_INSTALL_DIRECTORY "${PROJECT_NAME} ${PROJECT_VERSION}")
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "${PROJECT_NAME} ${PROJECT_VERSION}")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES")
set(CPACK_PACKAGE_EXECUTABLES DeviceTest DeviceTest)
# CPack looks for the shortcuts' programs in bin/; ours sits at the top of the installation.
set(CPACK_NSIS_EXECUTABLES_DIRECTORY .)
set(CPACK_NSIS_INSTALLED_ICON_NAME DeviceTest.exe)
# CPack removes the program's shortcut only from the default Start-menu folder; this removes it
# from the folder chosen at installation too, so that the folder can go.
set(CPACK_NSIS_DELETE_ICONS_EXTRA "Delete \"$SMPROGRAMS\\$MUI_TEMP\\DeviceTest.lnk\"")
# NSIS takes "\" as a path separator in the registry paths below: CMake needs it written twice.
set(UninstallKey "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\${CPACK_PACKAGE_INSTALL_REGISTRY_KEY}")
set(VendorKey "Software\\${CPACK_PACKAGE_VENDOR}")
set(CPACK_NSIS_DEFINES "!include FileFunc.nsh")
# CPack's entry has no size; "Apps" shows the one given here, in KB.
set(CPACK_NSIS_EXTRA_INSTALL_COMMANDS "
  \${GetSize} \"$INSTDIR\" \"/S=0K\" $0 $1 $2
  IntFmt $0 \"0x%08X\" $0
  WriteRegDWORD SHCTX \"${UninstallKey}\" \"EstimatedSize\" \"$0\"")
# CPack deletes the key under the vendor's name only after this runs, and never the vendor's key
# itself; both go here, the vendor's only when no other product of ours is left under it. The
# Start-menu folder is found afterwards from the uninstall entry, not from these keys.
set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS "
  DeleteRegKey SHCTX \"${VendorKey}\\${CPACK_PACKAGE_INSTALL_REGISTRY_KEY}\"
  DeleteRegKey /ifempty SHCTX \"${VendorKey}\"")

include(CPack)
