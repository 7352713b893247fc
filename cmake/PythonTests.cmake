# talvor_add_python_test(NAME name COMMAND interpreter args...)
# Registers a test that runs a Python interpreter with the module's package tree on sys.path.
# In the sanitizer build the libraries that Python loads are instrumented but the interpreter
# is not, so the sanitizer runtimes are preloaded (TALVOR_SANITIZER_ENVIRONMENT); leak reports
# are off there because the interpreter itself does not free everything at exit.
if(TALVOR_SANITIZE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE _asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
                  OUTPUT_VARIABLE _ubsan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(TALVOR_SANITIZER_ENVIRONMENT
      "LD_PRELOAD=${_asan_runtime}:${_ubsan_runtime}"
      "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"
      "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
endif()

function(talvor_add_python_test)
  cmake_parse_arguments(ARG "" "NAME" "COMMAND" ${ARGN})
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_COMMAND})
  set_tests_properties(${ARG_NAME} PROPERTIES ENVIRONMENT
                       "PYTHONPATH=${TALVOR_PACKAGE_TREE};PYTHONDONTWRITEBYTECODE=1;${TALVOR_SANITIZER_ENVIRONMENT}")
endfunction()
