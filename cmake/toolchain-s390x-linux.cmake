# Cross-builds the library and its tests for IBM Z Linux (s390x, big-endian)
# with Debian's s390x-linux-gnu toolchain; CTest runs the test programs under
# qemu-s390x, with the target's libraries from /usr/s390x-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)

set(target_triple s390x-linux-gnu)
set(CMAKE_C_COMPILER ${target_triple}-gcc)
set(CMAKE_CXX_COMPILER ${target_triple}-g++)

# -cpu max: every facility the emulator has, the vector ones among them, so
# that a build for a newer machine (-march=z13 and up) runs too.
find_program(PLEXA_QEMU qemu-s390x)
if(PLEXA_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PLEXA_QEMU} -cpu max -L /usr/${target_triple})
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${target_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
