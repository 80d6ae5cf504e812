# Cross build for 64-bit Windows with Clang, against Debian's MinGW-w64
# headers and libraries (the C runtime, and GCC's libstdc++ and libgcc, all
# linked in statically) and linked with lld. Tests run the .exe files under
# Wine.
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${mingw_triplet})
set(CMAKE_CXX_COMPILER_TARGET ${mingw_triplet})
# The target's own headers and libraries only, never the host's /usr/include.
set(CMAKE_SYSROOT /usr/${mingw_triplet})

# Debian keeps the target's libstdc++ in GCC's folder, named after the thread
# model, where Clang does not look for it.
file(GLOB mingw_gcc_folders LIST_DIRECTORIES true /usr/lib/gcc/${mingw_triplet}/*-posix)
if(NOT mingw_gcc_folders)
  message(FATAL_ERROR "No /usr/lib/gcc/${mingw_triplet}/*-posix: install g++-mingw-w64-x86-64-posix")
endif()
list(GET mingw_gcc_folders 0 mingw_gcc)
set(CMAKE_CXX_FLAGS_INIT "-isystem ${mingw_gcc}/include/c++ \
-isystem ${mingw_gcc}/include/c++/${mingw_triplet} -isystem ${mingw_gcc}/include/c++/backward")
# The posix libstdc++ takes its locks from winpthread, linked in statically
# (lld finds a symbol in an archive wherever it stands on the line).
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -fuse-ld=lld -L${mingw_gcc} -lpthread")
