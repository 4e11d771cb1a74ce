# The fuzz tree: everything compiled with libFuzzer's coverage hooks and with
# AddressSanitizer and UndefinedBehaviorSanitizer, so that the core the
# targets reach is the instrumented one. Included before src/ is added.
if(CMAKE_CROSSCOMPILING OR WIN32)
  message(FATAL_ERROR "CORVEL_FUZZ builds natively only")
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "CORVEL_FUZZ needs clang: -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
endif()
if(NOT CORVEL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "CORVEL_FUZZ brings its own sanitizers; leave CORVEL_SANITIZE empty")
endif()

# Any undefined behaviour ends the run as a finding, like a memory error.
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
# The cipher's tables are computed at compile time, past clang's default
# step limit for constant evaluation.
add_compile_options(-fconstexpr-steps=100000000)
