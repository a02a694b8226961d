# Helpers that keep each subsystem's CMakeLists.txt to a few lines.

# patcher_library(NAME SOURCES... [DEPS libs...])
# A static library of the folder src/F it is declared in; its headers live
# beside its sources and are included as "F/header.h". The include path
# carries the layering: each library puts a root on it that holds its own
# folder only (build/include/F/F, a link to src/F), and hands it on to
# whoever links it. So a source sees the folders of its link list and of
# theirs, the folders below it, and an include of any other folder, above or
# beside, is not found (tests/layering proves it).
function(patcher_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(root ${PROJECT_BINARY_DIR}/include/${folder})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
  target_include_directories(${name} PUBLIC ${root})
  set_property(TARGET ${name} PROPERTY PATCHER_FOLDER ${folder})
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
