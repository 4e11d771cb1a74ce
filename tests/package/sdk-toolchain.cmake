# The project's mingw toolchain, for a host project that finds the SDK through
# CMAKE_PREFIX_PATH: that toolchain looks for packages inside the mingw
# sysroot only, so the SDK's directories become search roots as well.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/toolchains/i686-w64-mingw32.cmake)
list(APPEND CMAKE_FIND_ROOT_PATH ${CMAKE_PREFIX_PATH})
