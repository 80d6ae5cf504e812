# Finds a Python 3 for the build's data steps, which use the standard
# library alone. With the tests on, it must also import the modules that the
# tests use (scripts/modules.py lists them); a Windows build prefers one that
# imports the tools' modules, for the hand-out target. The first python3 on
# the PATH may be a user's own without Debian's packages, so the search goes
# on to the next one. Where none will do for the tests, the configuration
# stops with one line naming the missing module and how to install it.
get_filename_component(puzzle_python_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
if(BUILD_TESTING)
  set(puzzle_python_group tests)
elseif(WIN32)
  set(puzzle_python_group tools)
endif()

function(puzzle_python_has_modules result candidate)
  execute_process(COMMAND ${candidate} -m scripts.modules --check ${puzzle_python_group}
    WORKING_DIRECTORY ${puzzle_python_root} RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
  if(failed)
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()

if(NOT Python3_EXECUTABLE AND puzzle_python_group)
  find_program(puzzle_python NAMES python3 VALIDATOR puzzle_python_has_modules NO_CACHE)
  if(puzzle_python)
    set(Python3_EXECUTABLE ${puzzle_python} CACHE FILEPATH "Python 3 for the build and the tests")
  endif()
endif()
find_package(Python3 3.9 REQUIRED COMPONENTS Interpreter)
# Every Python script is a module of the source tree, run as
# ${PUZZLE_PYTHON} -m FOLDER.NAME, wherever the build runs it from.
set(PUZZLE_PYTHON ${CMAKE_COMMAND} -E env PYTHONPATH=${puzzle_python_root} ${Python3_EXECUTABLE})
if(BUILD_TESTING)
  execute_process(COMMAND ${PUZZLE_PYTHON} -m scripts.modules --check tests
    RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE why ERROR_STRIP_TRAILING_WHITESPACE)
  if(failed)
    # Indented, so that CMake prints it as one line.
    message(FATAL_ERROR " ${why}; or configure with -DBUILD_TESTING=OFF to build without "
      "the tests (./run-tests installs everything)")
  endif()
endif()
