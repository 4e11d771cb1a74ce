# What differs between the 32-bit and the 64-bit DLL, decided here once from
# the target's pointer size. The native build (the unit tests' platform)
# gets the values of its own pointer size too: its records are laid out as
# the 64-bit DLL's.
#
#   CORVEL_ARCH                 x86 or x64: file names, the SDK's zip, messages
#   CORVEL_SESSION_DATA_BYTES   sizeof(NetSessionData), as the header states it
#   CORVEL_DLLTOOL_MACHINE      llvm-dlltool -m for corvel.lib
#   CORVEL_PE_FORMAT            objdump's name of the DLL's file format
#   CORVEL_WINEARCH             the Wine prefix's kind
#   CORVEL_WINE                 the Wine loader that starts the tree's programs
#
# SafeSEH asks nothing of the build: llvm-dlltool marks the x86 corvel.lib's
# members safe for the x86 links that check it, and x64 has no SafeSEH;
# tests/package/check-msvc-hosts tests it for x86 and says it skips it for x64.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(CORVEL_ARCH x86)
  set(CORVEL_SESSION_DATA_BYTES 4632)
  set(CORVEL_DLLTOOL_MACHINE i386)
  set(CORVEL_PE_FORMAT pei-i386)
  set(CORVEL_WINEARCH win32)
elseif(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(CORVEL_ARCH x64)
  set(CORVEL_SESSION_DATA_BYTES 4640)
  set(CORVEL_DLLTOOL_MACHINE i386:x86-64)
  set(CORVEL_PE_FORMAT pei-x86-64)
  set(CORVEL_WINEARCH win64)
else()
  message(FATAL_ERROR "Corvel builds for 4- or 8-byte pointers, not ${CMAKE_SIZEOF_VOID_P}")
endif()

if(WIN32 AND CMAKE_CROSSCOMPILING)
  # Debian's wrapper /usr/bin/wine always starts the 32-bit loader when
  # wine32 is installed; a 64-bit prefix needs the 64-bit one by name.
  if(CORVEL_ARCH STREQUAL "x64")
    find_program(CORVEL_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
    find_program(CORVEL_WINE NAMES wine64)
    set(corvel_wine_package wine64)
  else()
    find_program(CORVEL_WINE NAMES wine)
    set(corvel_wine_package "wine and wine32:i386")
  endif()
  if(NOT CORVEL_WINE)
    message(WARNING "No Wine loader for ${CORVEL_WINEARCH} programs: the tests of this tree "
                    "cannot run. Install Debian's ${corvel_wine_package} (scripts/bootstrap does).")
    set(CORVEL_WINE wine)
  endif()
  unset(corvel_wine_package)
endif()
