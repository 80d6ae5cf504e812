# Compile and link options shared by the project's own targets. They sit on
# interface targets, so third-party code built alongside (GoogleTest from
# source) keeps its own flags.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)

add_library(puzzle_options INTERFACE)
target_compile_options(puzzle_options INTERFACE -Wall -Wextra -Wpedantic
  $<$<BOOL:${PUZZLE_WARNINGS_AS_ERRORS}>:-Werror>
  # No build folder may reach a binary: two builds of a commit are identical.
  -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=
  -ffile-prefix-map=${CMAKE_BINARY_DIR}/=)

# Options for the shipped program alone.
add_library(puzzle_program_options INTERFACE)

if(WIN32)
  # Stand-alone: no libstdc++, libgcc or winpthread DLL beside the .exe; ASLR
  # with high-entropy addresses and DEP. Stripped by the linker and with no
  # link timestamp, so the file the tests run is the file handed out, the
  # same whenever and wherever it is built (a later strip would stamp it).
  target_link_options(puzzle_program_options INTERFACE
    -static -static-libgcc -static-libstdc++
    -Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat
    -Wl,--no-insert-timestamp -s)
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

foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "PUZZLE_HAVE${flag}" have)
  check_cxx_compiler_flag(${flag} ${have})
  if(${have})
    target_compile_options(puzzle_options INTERFACE ${flag})
  endif()
endforeach()
# Fortify needs the optimiser; a Debug build would only warn about it.
target_compile_options(puzzle_options INTERFACE
  $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3>)

foreach(flag -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
  string(MAKE_C_IDENTIFIER "PUZZLE_HAVE${flag}" have)
  check_linker_flag(CXX ${flag} ${have})
  if(${have})
    target_link_options(puzzle_options INTERFACE ${flag})
  endif()
endforeach()
