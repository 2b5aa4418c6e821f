# Cross-builds libplexa.so and its tests for 32-bit x86 Linux with Debian's
# i686 cross compiler (g++-i686-linux-gnu). On an x86-64 kernel the programs
# run natively, through the loader and libraries of the cross toolchain's own
# i386 sysroot, so that no i386 system libraries need to be installed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(cross_prefix i686-linux-gnu)
set(CMAKE_C_COMPILER ${cross_prefix}-gcc)
set(CMAKE_CXX_COMPILER ${cross_prefix}-g++)

set(cross_root /usr/${cross_prefix})
set(CMAKE_CROSSCOMPILING_EMULATOR ${cross_root}/lib/ld-linux.so.2 --library-path ${cross_root}/lib)

set(CMAKE_FIND_ROOT_PATH ${cross_root})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
