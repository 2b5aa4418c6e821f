# What the Linux cross toolchains share: Debian's ${plexa_target_triple}
# compilers, and CTest running each program under qemu-${plexa_target_processor}
# with the target's libraries from /usr/${plexa_target_triple}. A toolchain
# file sets those two names and includes this one.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${plexa_target_processor})

set(CMAKE_C_COMPILER ${plexa_target_triple}-gcc)
set(CMAKE_CXX_COMPILER ${plexa_target_triple}-g++)

# -cpu max: every feature the emulator has, so that the tests meet them.
find_program(PLEXA_QEMU qemu-${plexa_target_processor})
if(PLEXA_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PLEXA_QEMU} -cpu max -L /usr/${plexa_target_triple})
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${plexa_target_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
