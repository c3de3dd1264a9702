# Build-time products of config/ and resources/: the application configuration
# as a header, and the resources (start page, icons, page scripts) as a GResource
# bundle linked into the program.
string(JSON VELMOR_PRODUCT_NAME GET "${VELMOR_APP_JSON}" productName)
string(JSON VELMOR_SHORT_NAME GET "${VELMOR_APP_JSON}" shortName)
string(JSON VELMOR_MAIN_BINARY GET "${VELMOR_APP_JSON}" mainBinaryName)
string(JSON VELMOR_IDENTIFIER GET "${VELMOR_APP_JSON}" identifier)
string(JSON VELMOR_PACKAGE_NAME GET "${VELMOR_APP_JSON}" packageName)
string(JSON VELMOR_AUTHORS GET "${VELMOR_APP_JSON}" authors)
string(JSON VELMOR_DESCRIPTION GET "${VELMOR_APP_JSON}" description)
string(JSON VELMOR_DEV_URL GET "${VELMOR_APP_JSON}" build devUrl)
string(JSON VELMOR_FRONTEND_DIST GET "${VELMOR_APP_JSON}" build frontendDist)
string(JSON VELMOR_DEEP_LINK_SCHEME GET "${VELMOR_APP_JSON}" plugins deep-link desktop schemes 0)
string(JSON VELMOR_UPDATE_ENDPOINT GET "${VELMOR_APP_JSON}" plugins updater endpoints 0)
string(JSON VELMOR_UPDATE_PUBKEY GET "${VELMOR_APP_JSON}" plugins updater pubkey)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/config/app.json)

set(VELMOR_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${PROJECT_SOURCE_DIR}/config/app_config.hpp.in ${VELMOR_GENERATED_DIR}/generated/app_config.hpp @ONLY)

set(VELMOR_GRESOURCE_XML ${PROJECT_SOURCE_DIR}/resources/velmor.gresource.xml)
execute_process(
  COMMAND ${GLIB_COMPILE_RESOURCES} --generate-dependencies --sourcedir=${PROJECT_SOURCE_DIR} ${VELMOR_GRESOURCE_XML}
  OUTPUT_VARIABLE VELMOR_GRESOURCE_DEPS OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REPLACE "\n" ";" VELMOR_GRESOURCE_DEPS "${VELMOR_GRESOURCE_DEPS}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VELMOR_GRESOURCE_XML})
add_custom_command(
  OUTPUT ${VELMOR_GENERATED_DIR}/velmor_resources.c
  COMMAND ${GLIB_COMPILE_RESOURCES} --generate-source --c-name velmor --manual-register
          --sourcedir=${PROJECT_SOURCE_DIR} --target=${VELMOR_GENERATED_DIR}/velmor_resources.c ${VELMOR_GRESOURCE_XML}
  DEPENDS ${VELMOR_GRESOURCE_XML} ${VELMOR_GRESOURCE_DEPS}
  VERBATIM)

add_library(velmor_generated STATIC ${VELMOR_GENERATED_DIR}/velmor_resources.c)
target_include_directories(velmor_generated PUBLIC ${VELMOR_GENERATED_DIR})
target_link_libraries(velmor_generated PUBLIC PkgConfig::GIO)

# Shared helpers of the test programs (temporary directories, fixture paths,
# log capture).
if(VELMOR_UNIT_TESTS)
  file(GLOB VELMOR_TESTSUPPORT CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/*.cpp)
  add_library(velmor_testsupport STATIC ${VELMOR_TESTSUPPORT})
  target_include_directories(velmor_testsupport PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(velmor_testsupport PUBLIC velmor_base velmor_log GTest::gtest velmor_options)
  set_target_properties(velmor_testsupport PROPERTIES VELMOR_TEST_CODE ON)
endif()
