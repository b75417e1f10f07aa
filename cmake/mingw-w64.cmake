# Cross build for 64-bit Windows with Debian's mingw-w64 (the POSIX threads variant, which
# std::thread and std::mutex need). The executables are linked statically, so they need no DLL
# beyond the ones Windows itself ships, and the tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Windows 10 API level; windows.h without its rarely used parts (which would also bring the old
# winsock.h ahead of winsock2.h); fmt without its compiled library.
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWIN32_LEAN_AND_MEAN -DFMT_HEADER_ONLY")
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
# -O2 as in the native build, so both builds meet the same warnings: at -O3 GCC 12 inlines deep
# into libstdc++ and reports overruns that cannot happen. -O3 also compiles more slowly.
# CMake would add its own -O3 behind an _INIT value, so the setting itself is given.
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of the Release build")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_CXX_STANDARD_LIBRARIES "-lws2_32 -lmswsock")

# Libraries and headers come from the cross compiler's own tree only; the build machine's
# /usr/include would hand it Linux headers. cmake/cross-dependencies.cmake brings in the few
# header-only libraries taken from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest runs the test executables (and GoogleTest's case discovery) through Wine.
find_program(ZORV_WINE NAMES wine wine64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZORV_WINE})
