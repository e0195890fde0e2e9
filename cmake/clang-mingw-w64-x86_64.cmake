# Cross-compiles for 64-bit Windows with Clang (--target=x86_64-w64-mingw32)
# over the MinGW-w64 tree and GCC's MinGW C++ library (posix threads, as the
# mingw preset), so that what only one of the two compilers accepts shows.
#   cmake --preset mingw-clang
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VARTEL_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES clang REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES clang++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${VARTEL_MINGW_TRIPLE}-windres)
set(CMAKE_C_COMPILER_TARGET ${VARTEL_MINGW_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${VARTEL_MINGW_TRIPLE})
set(CMAKE_SYSROOT /usr/${VARTEL_MINGW_TRIPLE})

# Clang does not find GCC's MinGW C++ library by itself: its headers and
# archives come from the newest posix-threads GCC installed.
file(GLOB VARTEL_MINGW_GCC_DIRS LIST_DIRECTORIES true /usr/lib/gcc/${VARTEL_MINGW_TRIPLE}/*-posix)
list(SORT VARTEL_MINGW_GCC_DIRS COMPARE NATURAL ORDER DESCENDING)
list(GET VARTEL_MINGW_GCC_DIRS 0 VARTEL_MINGW_GCC)
set(CMAKE_CXX_FLAGS_INIT
    "-Wno-unused-command-line-argument -nostdinc++ -isystem ${VARTEL_MINGW_GCC}/include/c++ -isystem ${VARTEL_MINGW_GCC}/include/c++/${VARTEL_MINGW_TRIPLE} -isystem ${VARTEL_MINGW_GCC}/include/c++/backward")
# -pthread puts winpthreads among the driver's own libraries, after libgcc's
# exception support that needs it.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-L${VARTEL_MINGW_GCC} -pthread")
endforeach()

set(CMAKE_FIND_ROOT_PATH /usr/${VARTEL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
