# A toolchain of the MSVC kind on Linux: clang-cl for 32-bit (x86, the
# default) or 64-bit (x64) Windows as -DCORVEL_MSVC_ARCH says, lld-link, and
# LLVM's tools for the rest. -DCORVEL_LLVM_BINDIR=DIR names where they are
# (llvm-config --bindir).
set(CMAKE_SYSTEM_NAME Windows)
if(NOT CORVEL_LLVM_BINDIR)
  message(FATAL_ERROR "CORVEL_LLVM_BINDIR must name the directory of clang-cl and lld-link")
endif()
if(NOT CORVEL_MSVC_ARCH OR CORVEL_MSVC_ARCH STREQUAL "x86")
  set(CORVEL_MSVC_ARCH x86)
  set(CMAKE_SYSTEM_PROCESSOR X86)
  set(corvel_msvc_target i686-pc-windows-msvc)
elseif(CORVEL_MSVC_ARCH STREQUAL "x64")
  set(CMAKE_SYSTEM_PROCESSOR AMD64)
  set(corvel_msvc_target x86_64-pc-windows-msvc)
elseif(CORVEL_MSVC_ARCH STREQUAL "arm64")
  # Only for the package's refusal: no host is built for it.
  set(CMAKE_SYSTEM_PROCESSOR ARM64)
  set(corvel_msvc_target aarch64-pc-windows-msvc)
else()
  message(FATAL_ERROR "CORVEL_MSVC_ARCH is x86, x64 or arm64, not '${CORVEL_MSVC_ARCH}'")
endif()
set(CMAKE_C_COMPILER ${CORVEL_LLVM_BINDIR}/clang-cl)
set(CMAKE_CXX_COMPILER ${CORVEL_LLVM_BINDIR}/clang-cl)
set(CMAKE_C_COMPILER_TARGET ${corvel_msvc_target})
set(CMAKE_CXX_COMPILER_TARGET ${corvel_msvc_target})
set(CMAKE_LINKER ${CORVEL_LLVM_BINDIR}/lld-link)
set(CMAKE_AR ${CORVEL_LLVM_BINDIR}/llvm-lib)
set(CMAKE_RC_COMPILER ${CORVEL_LLVM_BINDIR}/llvm-rc)
set(CMAKE_MT ${CORVEL_LLVM_BINDIR}/llvm-mt)
set(CORVEL_LLVM_DLLTOOL ${CORVEL_LLVM_BINDIR}/llvm-dlltool)
# No C runtime to link a test program with: the compiler checks only compile.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CORVEL_LLVM_BINDIR CORVEL_MSVC_ARCH)
