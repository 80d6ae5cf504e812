# Compile and link options shared by the project's own targets. They sit on
# interface targets, so third-party code built alongside (GoogleTest from
# source) keeps its own flags. Each flag that not every compiler takes is
# checked before use.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)

add_library(puzzle_options INTERFACE)
# Options for the shipped program alone.
add_library(puzzle_program_options INTERFACE)

# Adds each flag that the compiler (or, for LINK, the linker) takes to the
# given target. The hardening and PE tests check what the linked file shows.
function(puzzle_add_checked_flags kind target)
  foreach(flag IN LISTS ARGN)
    string(MAKE_C_IDENTIFIER "PUZZLE_HAVE${flag}" have)
    if(kind STREQUAL "LINK")
      check_linker_flag(CXX ${flag} ${have})
    else()
      check_cxx_compiler_flag(${flag} ${have})
    endif()
    if(${have})
      if(kind STREQUAL "LINK")
        target_link_options(${target} INTERFACE ${flag})
      else()
        target_compile_options(${target} INTERFACE ${flag})
      endif()
    endif()
  endforeach()
endfunction()

# GCC and Clang alike, MinGW-w64 included (the only compilers the project
# builds with; warnings are errors where a preset sets
# CMAKE_COMPILE_WARNING_AS_ERROR). Debug builds (dev, sanitize) also check
# every standard-library bound.
target_compile_options(puzzle_options INTERFACE -Wall -Wextra -Wpedantic
  $<$<CONFIG:Debug>:-D_GLIBCXX_ASSERTIONS>)
# No build folder may reach a binary: two builds of a commit are identical.
check_cxx_compiler_flag(-ffile-prefix-map=/old=/new PUZZLE_HAVE_FILE_PREFIX_MAP)
if(PUZZLE_HAVE_FILE_PREFIX_MAP)
  target_compile_options(puzzle_options INTERFACE -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=
    -ffile-prefix-map=${CMAKE_BINARY_DIR}/=)
endif()

if(WIN32)
  # Stand-alone: no libstdc++, libgcc or winpthread DLL beside the .exe; ASLR
  # with high-entropy addresses and DEP. Stripped by the linker and with no
  # link timestamp, so the file the tests run is the file handed out, the
  # same whenever and wherever it is built (a later strip would stamp it).
  target_link_options(puzzle_program_options INTERFACE -static)
  puzzle_add_checked_flags(LINK puzzle_program_options -Wl,--dynamicbase -Wl,--high-entropy-va
    -Wl,--nxcompat -Wl,--no-insert-timestamp -s)
  # The stack protector too: linked with the flag, the driver adds libssp,
  # which -static takes in whole (its canary comes from ADVAPI32, a system DLL).
  puzzle_add_checked_flags(COMPILE puzzle_options -fstack-protector-strong)
  target_link_options(puzzle_options INTERFACE
    $<$<BOOL:${PUZZLE_HAVE_fstack_protector_strong}>:-fstack-protector-strong>)
  return()
endif()

# Only the C library stays linked: the program uses nothing that needs libstdc++
# at run time, and loading it would cost more than the whole dialogue.
check_linker_flag(CXX "-Wl,--as-needed" PUZZLE_HAVE_AS_NEEDED)
if(PUZZLE_HAVE_AS_NEEDED)
  target_link_options(puzzle_program_options INTERFACE -Wl,--as-needed)
endif()

# Hardening after the OpenSSF compiler options guide, each where the toolchain
# takes it.
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
puzzle_add_checked_flags(COMPILE puzzle_options -fstack-protector-strong -fstack-clash-protection
  -fcf-protection)
puzzle_add_checked_flags(LINK puzzle_options -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)

# Fortify needs the optimiser: release-type configurations only, which all
# optimise. Without a build type nothing is optimised, so nothing is fortified.
set(PUZZLE_FORTIFIED_CONFIG "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
target_compile_options(puzzle_options INTERFACE
  $<${PUZZLE_FORTIFIED_CONFIG}:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3>)
