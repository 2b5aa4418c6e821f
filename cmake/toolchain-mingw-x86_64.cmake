# Cross-builds Plexa.dll and its Windows tests for 64-bit Windows with the
# x86-64 MinGW-w64 toolchain; the test programs run under 64-bit Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_prefix x86_64-w64-mingw32)
# The POSIX thread model gives std::mutex, which GoogleTest needs; the
# library itself uses no threads.
set(CMAKE_C_COMPILER ${mingw_prefix}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_prefix}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_prefix}-windres)
set(CMAKE_OBJDUMP ${mingw_prefix}-objdump)

# The test programs carry their C and C++ runtimes, so that Wine needs no
# DLL beyond its own to run them (Plexa.dll links its runtimes in itself).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(PLEXA_WINE64 wine64 PATHS /usr/lib/wine)
if(PLEXA_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PLEXA_WINE64})
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${mingw_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
