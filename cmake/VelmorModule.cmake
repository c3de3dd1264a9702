# velmor_module(name DEPS ...): src/<name>/*.cpp become the static library
# velmor_<name>; tests/<name>/*.cpp, when there are any, become test_<name>,
# whose cases CTest runs one by one (with VELMOR_UNIT_TESTS, the default).
# Headers nearly every file includes: they are most of the build's time.
# They are compiled twice per build directory, not once per target: every
# module reuses the header of velmor_pch, every test program that of
# velmor_test_pch (test code is built with other flags, see below). Each
# compiled header is well over 100 MB, so a copy per target cost gigabytes.
# GCC takes a compiled header only when the flags and predefined macros of the
# file that includes it are those it was built with: the two targets carry the
# options, definitions (fmt's, GoogleTest's) and -pthread (from GLib's flags) of their users.
set(VELMOR_PCH_HEADERS <string> <string_view> <vector> <optional> <memory> <functional> <filesystem>
    <map> <mutex> <chrono> <nlohmann/json.hpp> <fmt/format.h>)
set(VELMOR_TEST_PCH_HEADERS ${VELMOR_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
# Test code gains nothing from full optimisation, and GoogleTest's macros
# make it the slowest code to compile.
set(VELMOR_TEST_OPTIONS $<$<CONFIG:Release,RelWithDebInfo>:-O0>)

file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/pch/pch.cpp CONTENT "// Only the precompiled header is built from here.\n")
add_library(velmor_pch OBJECT ${PROJECT_BINARY_DIR}/pch/pch.cpp)
target_link_libraries(velmor_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads PkgConfig::GIO velmor_options)
target_precompile_headers(velmor_pch PRIVATE ${VELMOR_PCH_HEADERS})
if(VELMOR_UNIT_TESTS)
  add_library(velmor_test_pch OBJECT ${PROJECT_BINARY_DIR}/pch/pch.cpp)
  target_link_libraries(velmor_test_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads PkgConfig::GIO GTest::gmock
                        GTest::gtest velmor_options)
  target_precompile_headers(velmor_test_pch PRIVATE ${VELMOR_TEST_PCH_HEADERS})
  target_compile_options(velmor_test_pch PRIVATE ${VELMOR_TEST_OPTIONS})
  set_target_properties(velmor_test_pch PROPERTIES VELMOR_TEST_CODE ON)
endif()

function(velmor_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp ${PROJECT_SOURCE_DIR}/src/${name}/*.c)
  if(srcs)
    add_library(velmor_${name} STATIC ${srcs})
    target_include_directories(velmor_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(velmor_${name} PUBLIC ${M_DEPS} velmor_options)
    target_precompile_headers(velmor_${name} REUSE_FROM velmor_pch)
  else()
    # A module that is headers only so far.
    add_library(velmor_${name} INTERFACE)
    target_include_directories(velmor_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(velmor_${name} INTERFACE ${M_DEPS} velmor_options)
  endif()

  file(GLOB tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${name}/*.cpp)
  if(tests AND VELMOR_UNIT_TESTS)
    add_executable(test_${name} ${tests})
    target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(test_${name} PRIVATE velmor_${name} velmor_testsupport GTest::gmock GTest::gtest_main)
    target_precompile_headers(test_${name} REUSE_FROM velmor_test_pch)
    target_compile_options(test_${name} PRIVATE ${VELMOR_TEST_OPTIONS})
    set_target_properties(test_${name} PROPERTIES VELMOR_TEST_CODE ON)
    velmor_gtest(test_${name} "VELMOR_SOURCE_DIR=${PROJECT_SOURCE_DIR};VELMOR_NODE=${VELMOR_NODE}")
  endif()
endfunction()

# A GoogleTest program's cases become CTest tests: one process per case, so
# that no case sees what another left in the process (GIO's caches, the
# environment, the logger), or, with VELMOR_TESTS_WHOLE_PROGRAMS, one test
# per program. Under the sanitizers a process that loads GTK and the web
# engine costs over a second to start and end, which for some seven hundred
# cases was most of the sanitizer build's test time. The test command builds
# the test programs in its sanitizer build alone and runs them whole there;
# a build with the defaults runs the cases one by one.
option(VELMOR_TESTS_WHOLE_PROGRAMS "Run each unit test program as one CTest test" OFF)
function(velmor_gtest target environment)
  if(VELMOR_TESTS_WHOLE_PROGRAMS)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES ENVIRONMENT "${environment}" TIMEOUT ${VELMOR_UNIT_TEST_TIMEOUT})
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
                         PROPERTIES ENVIRONMENT "${environment}" TIMEOUT ${VELMOR_UNIT_TEST_TIMEOUT})
  endif()
endfunction()
