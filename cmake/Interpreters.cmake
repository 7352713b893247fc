# The interpreters a build dir can be made for, each known by the name of the environment variable
# that overrides its default. A build dir builds for the one that TALVOR_HOST_INTERPRETER names
# (HostPython.cmake); the presets in CMakePresets.json name one per lane.
#   PYTHON2    a Python 2.7, CPython or PyPy: the first python2.7 on PATH that really runs (a
#              version-manager shim may be on PATH without being usable), else one under pyenv
#   PYTHON3    the system's Python 3, the one with Debian's numpy and scipy
#   PYTHON313  the newest Python 3 line: pyenv's CPython 3.13
#   PYPY2      a PyPy 2.7: PYPY2 itself, else the one in the archive that PYPY2_ARCHIVE names, as
#              scripts/find-pypy.sh finds or unpacks it; no default
# The environment wins over a choice cached in the build dir (-DPython2_EXECUTABLE=... or
# -DPython3_EXECUTABLE=...), and that wins over the default.

set(TALVOR_SYSTEM_PYTHON3 "/usr/bin/python3")
set(TALVOR_PYENV_ROOT "$ENV{PYENV_ROOT}")
if(TALVOR_PYENV_ROOT STREQUAL "")
  set(TALVOR_PYENV_ROOT "$ENV{HOME}/.pyenv")
endif()

# Whether candidate runs and its sys.version_info satisfies condition, a Python expression.
function(talvor_python_runs candidate condition result)
  execute_process(COMMAND "${candidate}" -c "import sys; sys.exit(not (${condition}))"
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0)
    set(${result} TRUE PARENT_SCOPE)
  else()
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Sets out to the interpreter called name as the environment gives it, or to "".
function(talvor_interpreter_from_environment name out)
  if(name STREQUAL "PYPY2")
    execute_process(COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/find-pypy.sh"
                    OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "scripts/find-pypy.sh found no PyPy from PYPY2 or PYPY2_ARCHIVE")
    endif()
  else()
    set(value "$ENV{${name}}")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# Sets out to the default interpreter called name, or to "" when there is none; condition is the
# host line's version test, which a found Python 2.7 must pass.
function(talvor_default_interpreter name condition out)
  set(value "")
  if(name STREQUAL "PYTHON3")
    set(value "${TALVOR_SYSTEM_PYTHON3}")
  elseif(name STREQUAL "PYTHON313")
    set(value "${TALVOR_PYENV_ROOT}/versions/3.13.0/bin/python3.13")
  elseif(name STREQUAL "PYTHON2")
    set(candidates)
    string(REPLACE ":" ";" path_dirs "$ENV{PATH}")
    foreach(dir IN LISTS path_dirs)
      list(APPEND candidates "${dir}/python2.7")
    endforeach()
    file(GLOB pyenv_found "${TALVOR_PYENV_ROOT}/versions/2.7*/bin/python2.7"
                          "${TALVOR_PYENV_ROOT}/versions/pypy2.7*/bin/pypy")
    list(APPEND candidates ${pyenv_found})
    foreach(candidate IN LISTS candidates)
      if(EXISTS "${candidate}" AND NOT IS_DIRECTORY "${candidate}")
        talvor_python_runs("${candidate}" "${condition}" ok)
        if(ok)
          set(value "${candidate}")
          break()
        endif()
      endif()
    endforeach()
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
