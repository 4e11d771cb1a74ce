cmake_policy(VERSION 3.25)
# Reads Corvel.dll with objdump: it imports only Windows system DLLs (the
# toolchain's runtime is linked in) and exports exactly the 18 names.
# -DOBJDUMP=... -DDLL=...
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${DLL}")
endif()

set(system_dlls KERNEL32.DLL USER32.DLL ADVAPI32.DLL SHLWAPI.DLL WININET.DLL WS2_32.DLL
    CRYPT32.DLL VERSION.DLL MSVCRT.DLL)
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
set(bad "")
foreach(line IN LISTS imports)
  string(REGEX REPLACE "DLL Name: *" "" name "${line}")
  string(STRIP "${name}" name)
  string(TOUPPER "${name}" upper)
  message(STATUS "imports ${name}")
  if(NOT upper IN_LIST system_dlls)
    list(APPEND bad "${name}")
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "Corvel.dll imports DLLs that are not part of Windows: ${bad}")
endif()

string(FIND "${dump}" "[Ordinal/Name Pointer] Table" table_at)
if(table_at EQUAL -1)
  message(FATAL_ERROR "no export name table in ${DLL}")
endif()
string(SUBSTRING "${dump}" ${table_at} -1 table)
string(FIND "${table}" "\n\n" table_end)
string(SUBSTRING "${table}" 0 ${table_end} table)
string(REGEX MATCHALL "\\[ *[0-9]+\\] [A-Za-z0-9_@?]+" entries "${table}")
set(names "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${entry}")
  list(APPEND names "${name}")
endforeach()
list(SORT names)
set(expected AllocNetSessionData CreateConnection DisConnection FreeNetAppStatus FreeNetAppStatus2
    FreeNetAppStatus3 FreeNetSessionData FreeNetSvReturnInfo GetUserKey IncrementDataGetW
    IncrementDataUploadW IncrementEnableApp IncrementEnableApp2 IncrementGetAppStat
    IncrementGetAppStat2 IncrementGetAppString IncrementSetAppString RegMsgRange)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "Corvel.dll exports\n  ${names}\nnot\n  ${expected}")
endif()
message(STATUS "exports exactly the 18 names")
