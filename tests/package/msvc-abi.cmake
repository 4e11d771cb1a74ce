# Included after the consumer's project(): the package then takes the host for
# one with the MSVC ABI and gives it corvel.lib, which MinGW's linker also
# reads, so that import library is linked and run too.
set(MSVC 1)
