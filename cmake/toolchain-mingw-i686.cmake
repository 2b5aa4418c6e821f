# Cross-builds Plexa.dll and its Windows tests for 32-bit Windows with the
# i686 MinGW-w64 toolchain; the test programs run under Wine.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(mingw_prefix i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

# Float and double arithmetic on SSE, so that every conversion to float
# rounds where the code says so; long double alone stays on the x87, with its
# 64-bit significand. The library and the tests of its internals get this
# from src/CMakeLists.txt; here it reaches the test hosts too, whose own float
# arithmetic (the patterns of network_file_check) must match Linux's.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")

find_program(PLEXA_WINE wine)
if(PLEXA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PLEXA_WINE})
endif()
