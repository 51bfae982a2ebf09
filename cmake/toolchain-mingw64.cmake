# Cross toolchain for 64-bit Windows programs from Debian's mingw-w64. Only the posix thread
# model's compilers give std::thread and std::mutex, so those are the ones named. Programs link
# statically: a Windows machine has none of the compiler's or the libraries' DLLs. Tests run
# through Wine (scripts/wine-run keeps its prefix inside the build folder).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(vlm_mingw x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${vlm_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${vlm_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${vlm_mingw}-windres)
set(CMAKE_AR ${vlm_mingw}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${vlm_mingw}-gcc-ranlib-posix CACHE FILEPATH "")

# Headers and libraries come from the mingw sysroot and the prefixes the caller adds to
# CMAKE_PREFIX_PATH, never from the Linux system's /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${vlm_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_IGNORE_PREFIX_PATH /usr /usr/local)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
endif()
