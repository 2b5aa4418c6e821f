# Cross-builds the library and its tests for 64-bit Arm Linux with Debian's
# aarch64-linux-gnu toolchain; CTest runs the test programs under
# qemu-aarch64 -cpu max, which has FPCR.AH among its features where it has
# it, so that the floating-point test meets them.
set(plexa_target_processor aarch64)
set(plexa_target_triple aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-under-qemu.cmake)
