# Cross-builds the library and its tests for IBM Z Linux (s390x, big-endian)
# with Debian's s390x-linux-gnu toolchain; CTest runs the test programs under
# qemu-s390x -cpu max, whose vector facilities let a build for a newer
# machine (-march=z13 and up) run too.
set(plexa_target_processor s390x)
set(plexa_target_triple s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-under-qemu.cmake)
