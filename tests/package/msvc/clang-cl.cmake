# A toolchain of the MSVC kind on Linux: clang-cl for 32-bit Windows and
# lld-link, LLVM's tools for the rest. -DCORVEL_LLVM_BINDIR=DIR names where
# they are (llvm-config --bindir).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR X86)
if(NOT CORVEL_LLVM_BINDIR)
  message(FATAL_ERROR "CORVEL_LLVM_BINDIR must name the directory of clang-cl and lld-link")
endif()
set(CMAKE_C_COMPILER ${CORVEL_LLVM_BINDIR}/clang-cl)
set(CMAKE_CXX_COMPILER ${CORVEL_LLVM_BINDIR}/clang-cl)
set(CMAKE_C_COMPILER_TARGET i686-pc-windows-msvc)
set(CMAKE_CXX_COMPILER_TARGET i686-pc-windows-msvc)
set(CMAKE_LINKER ${CORVEL_LLVM_BINDIR}/lld-link)
set(CMAKE_AR ${CORVEL_LLVM_BINDIR}/llvm-lib)
set(CMAKE_RC_COMPILER ${CORVEL_LLVM_BINDIR}/llvm-rc)
set(CMAKE_MT ${CORVEL_LLVM_BINDIR}/llvm-mt)
set(CORVEL_LLVM_DLLTOOL ${CORVEL_LLVM_BINDIR}/llvm-dlltool)
# No C runtime to link a test program with: the compiler checks only compile.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CORVEL_LLVM_BINDIR)
