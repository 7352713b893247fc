# Finds the one host interpreter that this build dir compiles the module for, and describes it
# to the rest of the build:
#   TALVOR_HOST_LINE        2 or 3, the host line (a cache option; 2 unless chosen otherwise)
#   TALVOR_HOST_INTERPRETER which interpreter of cmake/Interpreters.cmake: PYTHON2 or PYPY2 on
#                           line 2, PYTHON3 or PYTHON313 on line 3 (a cache option; PYTHON2 or
#                           PYTHON3 after the line unless chosen otherwise)
#   TALVOR_HOST_PYTHON      the interpreter, which also runs the host's tests
#   TALVOR_HOST_ID          Python (CPython) or PyPy
#   talvor_host_module      an interface target: what an extension module compiles and links with
#   talvor_host_embed       an interface target: what a program that embeds the interpreter needs
#   TALVOR_EXTENSION_SUFFIX the file-name ending the interpreter expects of an extension module
#   TALVOR_CAN_EMBED        whether the interpreter offers a library to embed (CPython only)
#
# Line 2 takes CPython 2.7 or PyPy 2.7, line 3 CPython 3.8 or newer. The module is compiled
# against the chosen interpreter's own headers, so PyPy's renamed entry points are picked up there.

set(TALVOR_HOST_LINE 2 CACHE STRING "The host line to build the module for: 2 or 3")
set_property(CACHE TALVOR_HOST_LINE PROPERTY STRINGS 2 3)
set(TALVOR_HOST_INTERPRETER "" CACHE STRING
    "The interpreter to build for, by its name in cmake/Interpreters.cmake; empty: PYTHON<line>")
set_property(CACHE TALVOR_HOST_INTERPRETER PROPERTY STRINGS PYTHON2 PYPY2 PYTHON3 PYTHON313)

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
  set(_condition "sys.version_info[:2] == (2, 7)")
  set(_line_name "a Python 2.7")
  set(_line_interpreters PYTHON2 PYPY2)
elseif(TALVOR_HOST_LINE STREQUAL "3")
  set(_condition "(3, 8) <= sys.version_info < (4,)")
  set(_line_name "a Python 3.8 or newer")
  set(_line_interpreters PYTHON3 PYTHON313)
else()
  message(FATAL_ERROR "TALVOR_HOST_LINE is ${TALVOR_HOST_LINE}; it must be 2 or 3")
endif()

set(_interpreter "${TALVOR_HOST_INTERPRETER}")
if(_interpreter STREQUAL "")
  set(_interpreter "PYTHON${TALVOR_HOST_LINE}")
endif()
if(NOT _interpreter IN_LIST _line_interpreters)
  string(REPLACE ";" " or " _names "${_line_interpreters}")
  message(FATAL_ERROR "TALVOR_HOST_INTERPRETER is ${_interpreter}; on line ${TALVOR_HOST_LINE} it must be ${_names}")
endif()
# The environment wins; else an interpreter given with -DPython<line>_EXECUTABLE=...; else the
# default. A choice made here from the environment or the default is remembered as such and made
# afresh at the next configure, so that a build dir follows each run's environment, as the lanes
# of the test command expect.
set(_executable "Python${TALVOR_HOST_LINE}_EXECUTABLE")
talvor_interpreter_from_environment(${_interpreter} _chosen)
if(_chosen STREQUAL "" AND ${_executable} AND NOT "${${_executable}}" STREQUAL "${_TALVOR_HOST_PYTHON_MADE}")
  set(_chosen "${${_executable}}")
else()
  if(_chosen STREQUAL "")
    talvor_default_interpreter(${_interpreter} "${_condition}" _chosen)
  endif()
  if(_chosen STREQUAL "")
    message(FATAL_ERROR "No ${_interpreter} interpreter found. Name one with ${_interpreter}=/path/to/it "
                        "(PyPy also: PYPY2_ARCHIVE=/path/to/pypy2.7-*.tar.bz2), or "
                        "-D${_executable}=..., or configure with -DTALVOR_WITH_HOST=OFF "
                        "to build only the kernel.")
  endif()
  set(_TALVOR_HOST_PYTHON_MADE "${_chosen}" CACHE INTERNAL "The interpreter chosen from the environment or the default")
endif()
# FindPython keeps the headers and library it found for the previous interpreter in the cache;
# another interpreter must be looked at afresh.
if(DEFINED CACHE{${_executable}} AND NOT "${${_executable}}" STREQUAL "${_chosen}")
  get_cmake_property(_cached CACHE_VARIABLES)
  foreach(_name IN LISTS _cached)
    if(_name MATCHES "^_Python${TALVOR_HOST_LINE}_")
      unset(${_name} CACHE)
    endif()
  endforeach()
endif()
set(${_executable} "${_chosen}" CACHE FILEPATH "Python ${TALVOR_HOST_LINE} interpreter" FORCE)
talvor_python_runs("${${_executable}}" "${_condition}" _ok)
if(NOT _ok)
  message(FATAL_ERROR "${${_executable}} (${_interpreter}) does not run as ${_line_name} interpreter. "
                      "Name one with ${_interpreter}=/path/to/it.")
endif()

if(TALVOR_HOST_LINE STREQUAL "2")
  set(Python2_FIND_IMPLEMENTATIONS CPython PyPy)
  find_package(Python2 2.7 EXACT REQUIRED COMPONENTS Interpreter Development.Module
               OPTIONAL_COMPONENTS Development.Embed)
  set(_suffix_query "import imp; print([s for s, m, t in imp.get_suffixes() if t == imp.C_EXTENSION][0])")
else()
  find_package(Python3 3.8 REQUIRED COMPONENTS Interpreter Development.Module
               OPTIONAL_COMPONENTS Development.Embed)
  set(_suffix_query "import importlib.machinery; print(importlib.machinery.EXTENSION_SUFFIXES[0])")
endif()

_talvor_use_host(${TALVOR_HOST_LINE})
# A PyPy build dir that silently built for CPython would pass without testing PyPy at all.
if(_interpreter STREQUAL "PYPY2" AND NOT TALVOR_HOST_ID STREQUAL "PyPy")
  message(FATAL_ERROR "PYPY2 names ${TALVOR_HOST_PYTHON}, which is not PyPy")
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
  # Every Python file of the package, as setup.py's package list installs them, and its type stubs
  # and their marker, as its package data.
  file(GLOB package_files CONFIGURE_DEPENDS RELATIVE "${PROJECT_SOURCE_DIR}/array/peaks"
       "${PROJECT_SOURCE_DIR}/array/peaks/*.py" "${PROJECT_SOURCE_DIR}/array/peaks/*.pyi"
       "${PROJECT_SOURCE_DIR}/array/peaks/py.typed")
  foreach(file IN LISTS package_files)
    configure_file("${PROJECT_SOURCE_DIR}/array/peaks/${file}" "${root}/talvor/array/peaks/${file}" COPYONLY)
  endforeach()
  # A folder built before for another interpreter still holds that one's extension modules, which
  # would be found beside this host's (the tests look libraries up by name): only files named
  # <module><this host's ending> stay, and module names here have no dot.
  file(GLOB_RECURSE built "${root}/*.so")
  foreach(file IN LISTS built)
    get_filename_component(name "${file}" NAME)
    string(FIND "${name}" "." dot)
    string(SUBSTRING "${name}" ${dot} -1 ending)
    if(NOT ending STREQUAL TALVOR_EXTENSION_SUFFIX)
      file(REMOVE "${file}")
    endif()
  endforeach()
endfunction()
