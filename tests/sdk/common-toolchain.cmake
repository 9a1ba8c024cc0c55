# A mingw-w64 toolchain file as many projects write it: packages are searched only under the
# compiler's root, so -DCMAKE_PREFIX_PATH=<sdk> finds nothing. The target comes from the
# environment (TARNWICK_TRIPLE=i686-w64-mingw32 or x86_64-w64-mingw32), as try_compile sees it.
set(CMAKE_SYSTEM_NAME Windows)
find_program(CMAKE_C_COMPILER NAMES $ENV{TARNWICK_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES $ENV{TARNWICK_TRIPLE}-g++ REQUIRED)
set(CMAKE_FIND_ROOT_PATH /usr/$ENV{TARNWICK_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
