# Cross-builds the library and its tests for 64-bit Arm Linux with Debian's
# aarch64-linux-gnu toolchain; CTest runs the test programs under
# qemu-aarch64, with the target's libraries from /usr/aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(target_triple aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${target_triple}-gcc)
set(CMAKE_CXX_COMPILER ${target_triple}-g++)

# -cpu max: every feature the emulator has, FPCR.AH among them where it has
# it, so that the floating-point test meets them.
find_program(PLEXA_QEMU qemu-aarch64)
if(PLEXA_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PLEXA_QEMU} -cpu max -L /usr/${target_triple})
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${target_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
