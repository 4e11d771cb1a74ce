cmake_policy(VERSION 3.25)
# Reads Corvel.dll's link map: no member of winpthreads (libpthread.a,
# libwinpthread.a) was linked in, since src/platform/win32/
# thread_runtime_win32.cc defines every threading function the static
# runtime calls. -DMAP=...
if(NOT EXISTS "${MAP}")
  message(FATAL_ERROR "no link map at ${MAP}")
endif()
file(READ "${MAP}" map)
string(REGEX MATCHALL "lib(win)?pthread\\.a\\([^)]+\\)" members "${map}")
list(REMOVE_DUPLICATES members)
if(members)
  message(FATAL_ERROR "Corvel.dll links winpthreads members: ${members}")
endif()
string(FIND "${map}" "thread_runtime_win32.cc" ours)
if(ours EQUAL -1)
  message(FATAL_ERROR "the link map shows no thread_runtime_win32.cc: is ${MAP} Corvel.dll's?")
endif()
message(STATUS "no winpthreads member in Corvel.dll")
