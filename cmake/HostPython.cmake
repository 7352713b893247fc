# Finds the one host interpreter that this build dir compiles the module for, and describes it
# to the rest of the build:
#   TALVOR_HOST_LINE        2 or 3, the host line (a cache option; 2 unless chosen otherwise)
#   TALVOR_HOST_PYTHON      the interpreter, which also runs the host's tests
#   TALVOR_HOST_ID          Python (CPython) or PyPy
#   talvor_host_module      an interface target: what an extension module compiles and links with
#   talvor_host_embed       an interface target: what a program that embeds the interpreter needs
#   TALVOR_EXTENSION_SUFFIX the file-name ending the interpreter expects of an extension module
#   TALVOR_CAN_EMBED        whether the interpreter offers a library to embed (CPython only)
#
# Line 2: $PYTHON2 (which wins over a cached choice), else -DPython2_EXECUTABLE=..., else the
# first python2.7 on PATH that really runs (a version-manager shim may be on PATH without being
# usable), else an interpreter installed under pyenv. CPython and PyPy are both accepted; the
# module is compiled against the chosen interpreter's own headers, so PyPy's renamed entry
# points are picked up there.
#
# Line 3 (-DTALVOR_HOST_LINE=3): $PYTHON3 (which wins over a cached choice), else
# -DPython3_EXECUTABLE=..., else the system's /usr/bin/python3. CPython 3.8 or newer.

set(TALVOR_HOST_LINE 2 CACHE STRING "The host line to build the module for: 2 or 3")
set_property(CACHE TALVOR_HOST_LINE PROPERTY STRINGS 2 3)

# Whether candidate runs and its sys.version_info satisfies condition, a Python expression.
function(_talvor_python_runs candidate condition result)
  execute_process(COMMAND "${candidate}" -c "import sys; sys.exit(not (${condition}))"
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0)
    set(${result} TRUE PARENT_SCOPE)
  else()
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()
set(_python2_condition "sys.version_info[:2] == (2, 7)")
set(_python3_condition "(3, 8) <= sys.version_info < (4,)")

# The chosen interpreter of host line `line` and the targets that build against it.
macro(_talvor_use_host line)
  set(TALVOR_HOST_PYTHON "${Python${line}_EXECUTABLE}")
  set(TALVOR_HOST_ID "${Python${line}_INTERPRETER_ID}")
  add_library(talvor_host_module INTERFACE)
  target_link_libraries(talvor_host_module INTERFACE Python${line}::Module)
  if(Python${line}_Development.Embed_FOUND)
    add_library(talvor_host_embed INTERFACE)
    target_link_libraries(talvor_host_embed INTERFACE Python${line}::Python)
  endif()
endmacro()

if(TALVOR_HOST_LINE STREQUAL "2")
  if(DEFINED ENV{PYTHON2} AND NOT "$ENV{PYTHON2}" STREQUAL "")
    _talvor_python_runs("$ENV{PYTHON2}" "${_python2_condition}" _ok)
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
        _talvor_python_runs("${candidate}" "${_python2_condition}" _ok)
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
  _talvor_use_host(2)
  set(_suffix_query "import imp; print([s for s, m, t in imp.get_suffixes() if t == imp.C_EXTENSION][0])")

elseif(TALVOR_HOST_LINE STREQUAL "3")
  if(DEFINED ENV{PYTHON3} AND NOT "$ENV{PYTHON3}" STREQUAL "")
    set(Python3_EXECUTABLE "$ENV{PYTHON3}" CACHE FILEPATH "Python 3 interpreter" FORCE)
  elseif(NOT Python3_EXECUTABLE)
    set(Python3_EXECUTABLE "/usr/bin/python3" CACHE FILEPATH "Python 3 interpreter" FORCE)
  endif()
  _talvor_python_runs("${Python3_EXECUTABLE}" "${_python3_condition}" _ok)
  if(NOT _ok)
    message(FATAL_ERROR "${Python3_EXECUTABLE} does not run as a Python 3.8 or newer interpreter. "
                        "Name one with PYTHON3=/path/to/python3.")
  endif()

  find_package(Python3 3.8 REQUIRED COMPONENTS Interpreter Development.Module
               OPTIONAL_COMPONENTS Development.Embed)
  _talvor_use_host(3)
  set(_suffix_query "import importlib.machinery; print(importlib.machinery.EXTENSION_SUFFIXES[0])")

else()
  message(FATAL_ERROR "TALVOR_HOST_LINE is ${TALVOR_HOST_LINE}; it must be 2 or 3")
endif()

# The file-name ending the interpreter expects of an extension module (".so" on CPython 2.7, a
# tagged one on PyPy and on Python 3).
execute_process(COMMAND "${TALVOR_HOST_PYTHON}" -c "${_suffix_query}"
                OUTPUT_VARIABLE TALVOR_EXTENSION_SUFFIX OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${TALVOR_HOST_PYTHON} does not report its extension-module suffix")
endif()

# Embedded-interpreter tests link the interpreter's own library; that is CPython's libpython here.
set(TALVOR_CAN_EMBED OFF)
if(TARGET talvor_host_embed AND TALVOR_HOST_ID STREQUAL "Python")
  set(TALVOR_CAN_EMBED ON)
endif()
message(STATUS "Python ${TALVOR_HOST_LINE} host: ${TALVOR_HOST_PYTHON} (${TALVOR_HOST_ID}), "
               "extension suffix ${TALVOR_EXTENSION_SUFFIX}, embedded tests ${TALVOR_CAN_EMBED}")

# An extension module for the chosen host: linked against it, named as its import expects, and
# built into folder.
function(talvor_host_extension target folder)
  target_link_libraries(${target} PRIVATE talvor_host_module)
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX "${TALVOR_EXTENSION_SUFFIX}" LIBRARY_OUTPUT_DIRECTORY "${folder}")
endfunction()

# The package files of talvor.array.peaks under root, the same that setup.py installs: talvor and
# talvor.array share one namespace package file.
function(talvor_package_tree root)
  foreach(package talvor talvor/array)
    configure_file("${PROJECT_SOURCE_DIR}/namespace/__init__.py" "${root}/${package}/__init__.py" COPYONLY)
  endforeach()
  foreach(file __init__.py filters.py)
    configure_file("${PROJECT_SOURCE_DIR}/array/peaks/${file}" "${root}/talvor/array/peaks/${file}" COPYONLY)
  endforeach()
endfunction()
