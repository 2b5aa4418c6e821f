# Cross-builds Plexa.dll and its Windows tests for 32-bit Windows with the
# i686 MinGW-w64 toolchain; the test programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(mingw_prefix i686-w64-mingw32)
# The POSIX thread model gives std::mutex, which GoogleTest needs; the
# library itself uses no threads.
set(CMAKE_C_COMPILER ${mingw_prefix}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_prefix}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_prefix}-windres)
set(CMAKE_OBJDUMP ${mingw_prefix}-objdump)

# Float and double arithmetic on SSE, so that every conversion to float
# rounds where the code says so; long double alone stays on the x87, with its
# 64-bit significand. The library and the tests of its internals get this
# from src/CMakeLists.txt; here it reaches the test hosts too, whose own float
# arithmetic (the patterns of network_file_check) must match Linux's.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")

# The test programs carry their C and C++ runtimes, so that Wine needs no
# DLL beyond its own to run them (Plexa.dll links its runtimes in itself).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(PLEXA_WINE wine)
if(PLEXA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PLEXA_WINE})
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${mingw_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
