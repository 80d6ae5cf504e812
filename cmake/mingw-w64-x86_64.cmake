# Cross build for 64-bit Windows with Debian's MinGW-w64 GCC (posix thread
# model). Tests run the .exe files under Wine.
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

set(CMAKE_C_COMPILER ${mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triplet}-g++-posix)
