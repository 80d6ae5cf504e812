# What both Windows cross builds share: the target, where its libraries are
# found, and Wine to run the tests' .exe files, in a prefix of the build's own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_triplet x86_64-w64-mingw32)
set(CMAKE_RC_COMPILER ${mingw_triplet}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every executable, test programs included, carries its runtime inside.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# No Mono or Gecko prompts while the prefix is made, no debug chatter.
set(PUZZLE_WINE_VARIABLES
    WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix)
set(PUZZLE_WINE_ENV env ${PUZZLE_WINE_VARIABLES})
set(CMAKE_CROSSCOMPILING_EMULATOR ${PUZZLE_WINE_ENV} wine)
