# Finds the Python 2.7 interpreter whose headers the module is compiled against.
#
# Order: $PYTHON2 (which wins over a cached choice), else -DPython2_EXECUTABLE=..., else the
# first python2.7 on PATH that really runs (a version-manager shim may be on PATH without being
# usable), else an interpreter installed under pyenv. CPython and PyPy are both accepted; the module is compiled against
# the chosen interpreter's own headers, so PyPy's renamed entry points are picked up there.

function(_talvor_python2_runs candidate result)
  execute_process(COMMAND "${candidate}" -c "import sys; sys.exit(sys.version_info[:2] != (2, 7))"
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0)
    set(${result} TRUE PARENT_SCOPE)
  else()
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()

if(DEFINED ENV{PYTHON2} AND NOT "$ENV{PYTHON2}" STREQUAL "")
  _talvor_python2_runs("$ENV{PYTHON2}" _ok)
  if(NOT _ok)
    message(FATAL_ERROR "PYTHON2=$ENV{PYTHON2} does not run as a Python 2.7 interpreter")
  endif()
  set(Python2_EXECUTABLE "$ENV{PYTHON2}" CACHE FILEPATH "Python 2.7 interpreter" FORCE)
endif()

if(NOT Python2_EXECUTABLE)
  set(_candidates)
  string(REPLACE ":" ";" _path_dirs "$ENV{PATH}")
  foreach(dir IN LISTS _path_dirs)
    list(APPEND _candidates "${dir}/python2.7")
  endforeach()
  set(_pyenv_root "$ENV{PYENV_ROOT}")
  if(_pyenv_root STREQUAL "")
    set(_pyenv_root "$ENV{HOME}/.pyenv")
  endif()
  file(GLOB _pyenv_found "${_pyenv_root}/versions/2.7*/bin/python2.7"
                         "${_pyenv_root}/versions/pypy2.7*/bin/pypy")
  list(APPEND _candidates ${_pyenv_found})
  foreach(candidate IN LISTS _candidates)
    if(EXISTS "${candidate}" AND NOT IS_DIRECTORY "${candidate}")
      _talvor_python2_runs("${candidate}" _ok)
      if(_ok)
        set(Python2_EXECUTABLE "${candidate}" CACHE FILEPATH "Python 2.7 interpreter" FORCE)
        break()
      endif()
    endif()
  endforeach()
endif()

if(NOT Python2_EXECUTABLE)
  message(FATAL_ERROR "No Python 2.7 interpreter found. Name one with PYTHON2=/path/to/python2.7 "
                      "(or pypy), or -DPython2_EXECUTABLE=..., or configure with -DTALVOR_WITH_HOST=OFF "
                      "to build only the kernel.")
endif()

set(Python2_FIND_IMPLEMENTATIONS CPython PyPy)
find_package(Python2 2.7 EXACT REQUIRED COMPONENTS Interpreter Development.Module
             OPTIONAL_COMPONENTS Development.Embed)

# The file-name ending the interpreter expects of an extension module (".so" on CPython,
# a tagged one on PyPy).
execute_process(
  COMMAND "${Python2_EXECUTABLE}" -c
          "import imp; print([s for s, m, t in imp.get_suffixes() if t == imp.C_EXTENSION][0])"
  OUTPUT_VARIABLE TALVOR_EXTENSION_SUFFIX OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${Python2_EXECUTABLE} does not report its extension-module suffix")
endif()

# Embedded-interpreter tests link the interpreter's own library; that is CPython's libpython here.
set(TALVOR_CAN_EMBED OFF)
if(Python2_Development.Embed_FOUND AND Python2_INTERPRETER_ID STREQUAL "Python")
  set(TALVOR_CAN_EMBED ON)
endif()
message(STATUS "Python 2.7 host: ${Python2_EXECUTABLE} (${Python2_INTERPRETER_ID}), "
               "extension suffix ${TALVOR_EXTENSION_SUFFIX}, embedded tests ${TALVOR_CAN_EMBED}")
