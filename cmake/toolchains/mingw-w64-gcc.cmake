# Windows with mingw-w64 GCC, posix thread model (std::thread, std::mutex),
# for the triple that the including toolchain file sets in
# CORVEL_MINGW_TRIPLE. One file per triple names only what differs.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${CORVEL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CORVEL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${CORVEL_MINGW_TRIPLE}-windres)

# Libraries, headers and packages come from the mingw sysroot and from what
# the user names: roots given with -DCMAKE_FIND_ROOT_PATH stay, and every
# -DCMAKE_PREFIX_PATH entry becomes a root too, since a prefix named for a
# cross build holds that target's packages (an unpacked SDK, for one). Only
# programs come from this machine.
foreach(corvel_root /usr/${CORVEL_MINGW_TRIPLE} ${CMAKE_PREFIX_PATH})
  if(NOT corvel_root IN_LIST CMAKE_FIND_ROOT_PATH)
    list(APPEND CMAKE_FIND_ROOT_PATH ${corvel_root})
  endif()
endforeach()
unset(corvel_root)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
