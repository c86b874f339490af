# Cross-builds Windows programs with mingw-w64 (i686, posix threads variant).
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/MingwToolchain.cmake)
