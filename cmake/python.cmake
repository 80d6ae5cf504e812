# Finds a Python 3 that imports every module the build, the tools and the
# tests use. The first python3 on the PATH may be a user's own without
# Debian's packages; the search goes on to the next one. Where none will do,
# the configuration stops with one line naming a missing module.
set(puzzle_python_modules yaml pefile capstone pyte)
set(puzzle_python_packages python3-yaml python3-pefile python3-capstone python3-pyte)

# Gives the first module that `python` cannot import, or nothing.
function(puzzle_python_missing_module python out)
  set(${out} "" PARENT_SCOPE)
  foreach(module IN LISTS puzzle_python_modules)
    execute_process(COMMAND ${python} -c "import ${module}" RESULT_VARIABLE failed
      OUTPUT_QUIET ERROR_QUIET)
    if(failed)
      set(${out} ${module} PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

function(puzzle_python_is_usable result candidate)
  puzzle_python_missing_module(${candidate} missing)
  if(missing)
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()

if(NOT Python3_EXECUTABLE)
  find_program(puzzle_python NAMES python3 VALIDATOR puzzle_python_is_usable NO_CACHE)
  if(puzzle_python)
    set(Python3_EXECUTABLE ${puzzle_python} CACHE FILEPATH "Python 3 with the build's modules")
  else()
    find_program(Python3_EXECUTABLE NAMES python3 REQUIRED)
  endif()
endif()
puzzle_python_missing_module(${Python3_EXECUTABLE} missing)
if(missing)
  list(FIND puzzle_python_modules ${missing} index)
  list(GET puzzle_python_packages ${index} package)
  # Indented, so that CMake prints it as one line.
  message(FATAL_ERROR " ${Python3_EXECUTABLE} cannot import ${missing}: install Debian's "
    "${package} (./run-tests installs every package), or name another Python with "
    "-DPython3_EXECUTABLE")
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
