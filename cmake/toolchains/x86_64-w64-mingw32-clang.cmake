# 64-bit Windows (x64) with clang and lld over mingw-w64's runtime: the SDK's DLL.
include(${CMAKE_CURRENT_LIST_DIR}/x86_64-w64-mingw32.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-clang.cmake)
