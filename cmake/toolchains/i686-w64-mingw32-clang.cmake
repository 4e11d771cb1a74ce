# 32-bit Windows with clang and lld over mingw-w64's runtime: the SDK's DLL.
include(${CMAKE_CURRENT_LIST_DIR}/i686-w64-mingw32.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-clang.cmake)
