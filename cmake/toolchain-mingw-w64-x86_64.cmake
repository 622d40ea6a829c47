# Cross-compiling Brelwick Tindra for 64-bit Windows with Debian's MinGW-w64
# (g++-mingw-w64-x86-64-posix, mingw-w64-tools). The C and C++ runtimes and winpthreads
# are linked statically, so the modules import only DLLs that are part of Windows.
# Programs built here run on Linux through Wine (wine64), which CTest uses as the emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TINDRA_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TINDRA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TINDRA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TINDRA_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TINDRA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(_tindra_static_runtime "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_tindra_static_runtime}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_tindra_static_runtime}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_tindra_static_runtime}")

# Debian's wine64 package keeps its program in /usr/lib/wine.
find_program(TINDRA_WINE NAMES wine64 wine PATHS /usr/lib/wine)
if(TINDRA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TINDRA_WINE})
endif()
