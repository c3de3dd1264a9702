# velmor_module(name DEPS ...): src/<name>/*.cpp become the static library
# velmor_<name>; tests/<name>/*.cpp, when there are any, become test_<name>,
# whose cases CTest runs one by one.
# Headers nearly every file includes, compiled once per target: they are most
# of the build's time.
set(VELMOR_PCH_HEADERS <string> <string_view> <vector> <optional> <memory> <functional> <filesystem>
    <map> <mutex> <chrono> <nlohmann/json.hpp> <fmt/format.h>)

function(velmor_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp ${PROJECT_SOURCE_DIR}/src/${name}/*.c)
  if(srcs)
    add_library(velmor_${name} STATIC ${srcs})
    target_include_directories(velmor_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(velmor_${name} PUBLIC ${M_DEPS} velmor_options)
    target_precompile_headers(velmor_${name} PRIVATE ${VELMOR_PCH_HEADERS})
  else()
    # A module that is headers only so far.
    add_library(velmor_${name} INTERFACE)
    target_include_directories(velmor_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(velmor_${name} INTERFACE ${M_DEPS} velmor_options)
  endif()

  file(GLOB tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${name}/*.cpp)
  if(tests)
    add_executable(test_${name} ${tests})
    target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(test_${name} PRIVATE velmor_${name} velmor_testsupport GTest::gmock GTest::gtest_main)
    target_precompile_headers(test_${name} PRIVATE ${VELMOR_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
    # Test code gains nothing from full optimisation, and GoogleTest's macros
    # make it the slowest code to compile.
    target_compile_options(test_${name} PRIVATE $<$<CONFIG:Release,RelWithDebInfo>:-O0>)
    gtest_discover_tests(test_${name}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "VELMOR_SOURCE_DIR=${PROJECT_SOURCE_DIR};VELMOR_NODE=${VELMOR_NODE}" TIMEOUT 120)
  endif()
endfunction()
