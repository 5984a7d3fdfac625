# The example of examples/ built against the installed library and run: a
# test of the installed package as its users see it.
# Instrumented builds are left out: their library needs the sanitizer
# runtime in the program, and the example is an ordinary program.
if(NOT SKYGLASS_TESTS OR SKYGLASS_SANITIZE OR SKYGLASS_FUZZ)
  return()
endif()
enable_testing()
set(example_work ${CMAKE_BINARY_DIR}/example-test)
if(WIN32)
  add_test(NAME example_installed
    COMMAND bash ${PROJECT_SOURCE_DIR}/examples/test-installed.sh ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}
      ${example_work} windows ${CMAKE_TOOLCHAIN_FILE} ${CMAKE_CROSSCOMPILING_EMULATOR})
  set_tests_properties(example_installed PROPERTIES FIXTURES_REQUIRED wine RESOURCE_LOCK wine)
else()
  add_test(NAME example_installed
    COMMAND bash ${PROJECT_SOURCE_DIR}/examples/test-installed.sh ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}
      ${example_work} linux)
endif()
