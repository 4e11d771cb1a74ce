# Windows with clang for the mingw-w64 target and lld, over the GCC
# toolchain file of the same triple (included first): the same runtime,
# headers and libraries (GCC's libstdc++ and libgcc, posix thread model),
# with CodeView debug information that lld writes into a PDB beside the
# DLL. scripts/package builds the SDK's DLLs with it; the test trees stay
# on GCC.

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${CORVEL_MINGW_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${CORVEL_MINGW_TRIPLE})
# GNU binutils stay for the resource compiler, objdump and the rest, which
# the build and scripts/package read in their GNU forms.
set(CMAKE_RC_COMPILER ${CORVEL_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${CORVEL_MINGW_TRIPLE}-objdump CACHE FILEPATH "")
set(CMAKE_OBJCOPY ${CORVEL_MINGW_TRIPLE}-objcopy CACHE FILEPATH "")
set(CMAKE_ADDR2LINE ${CORVEL_MINGW_TRIPLE}-addr2line CACHE FILEPATH "")
# llvm-strip keeps the debug directory that names the PDB.
set(CMAKE_STRIP llvm-strip CACHE FILEPATH "")
set(CMAKE_AR ${CORVEL_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${CORVEL_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# clang does not find GCC's mingw directory by itself (Debian names it
# 12-posix, not a bare version): the C++ headers and the runtime archives
# come from there, the rest from the sysroot, nothing from this machine's
# /usr/include.
file(GLOB corvel_gcc_dirs /usr/lib/gcc/${CORVEL_MINGW_TRIPLE}/*-posix)
list(SORT corvel_gcc_dirs COMPARE NATURAL ORDER DESCENDING)
list(GET corvel_gcc_dirs 0 CORVEL_MINGW_GCC_DIR)
if(NOT IS_DIRECTORY "${CORVEL_MINGW_GCC_DIR}/include/c++")
  message(FATAL_ERROR "no /usr/lib/gcc/${CORVEL_MINGW_TRIPLE}/*-posix with C++ headers "
                      "(Debian's g++-mingw-w64-*-posix)")
endif()
unset(corvel_gcc_dirs)
set(corvel_cxx "${CORVEL_MINGW_GCC_DIR}/include/c++")
# -gcodeview reaches the link line too, where clang has no use for it.
set(corvel_common "--sysroot=/usr/${CORVEL_MINGW_TRIPLE} -gcodeview -Wno-unused-command-line-argument")
set(CMAKE_C_FLAGS_INIT "${corvel_common}")
# The AES tables are computed at compile time, past clang's default step
# limit.
set(CMAKE_CXX_FLAGS_INIT "${corvel_common} -nostdinc++ -isystem ${corvel_cxx} \
-isystem ${corvel_cxx}/${CORVEL_MINGW_TRIPLE} -isystem ${corvel_cxx}/backward \
-fconstexpr-steps=100000000")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld -L${CORVEL_MINGW_GCC_DIR}")
endforeach()
# A DLL gets its PDB beside it, named in its debug directory by file name
# only: a debugger looks beside the DLL, and the build's own path stays out
# of the image.
string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,--pdb= -Wl,-Xlink=-pdbaltpath:%_PDB%")
unset(corvel_cxx)
unset(corvel_common)
