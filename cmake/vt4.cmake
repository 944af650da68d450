# vt4_library(NAME SOURCES... [DEPS ...]): one subsystem library. Includes are rooted at the
# project folder ("platform/text.h", "imaging/image.h").
function(vt4_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

# vt4_test(NAME SOURCES... DEPS ... [LABELS ...]): one GoogleTest program per subsystem, run by
# CTest. LABELS e2e marks tests that drive real processes (left out of the sanitizer run).
function(vt4_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE VT4_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             VT4_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 600 LABELS "${A_LABELS}")
endfunction()
