# Helpers that keep each subsystem's CMakeLists.txt to a few lines.

# patcher_library(NAME SOURCES... [DEPS libs...])
# A static library; its public header lives in src/ beside its sources.
function(patcher_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} patcher_options)
  set_property(GLOBAL APPEND PROPERTY PATCHER_LIBRARIES ${name})
endfunction()

# patcher_test(NAME SOURCES... [DEPS libs...])
# One GoogleTest executable, registered as one ctest test so that the Windows
# build starts one Wine process per executable rather than one per case.
function(patcher_test name)
  if(NOT PATCHER_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} patcher_testsupport GTest::gtest GTest::gmock patcher_options)
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "PATCHER_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data;PATCHER_BIN_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# patcher_test_path(TARGET NAME PATH)
# Defines NAME for the test TARGET as the host directory PATH (fixtures made
# at build time), in the form its platform layer reads: under Wine the
# host's / is drive Z:.
function(patcher_test_path target name path)
  if(CMAKE_CROSSCOMPILING)
    string(REPLACE "/" "\\\\" windows "${path}")
    target_compile_definitions(${target} PRIVATE "${name}=\"Z:${windows}\"")
  else()
    target_compile_definitions(${target} PRIVATE "${name}=\"${path}\"")
  endif()
endfunction()
