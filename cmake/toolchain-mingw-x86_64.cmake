# Cross-builds Plexa.dll and its Windows tests for 64-bit Windows with the
# x86-64 MinGW-w64 toolchain; the test programs run under 64-bit Wine.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(mingw_prefix x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

find_program(PLEXA_WINE64 wine64 PATHS /usr/lib/wine)
if(PLEXA_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PLEXA_WINE64})
endif()
