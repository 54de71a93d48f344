# Helpers that keep each folder's CMakeLists.txt to a few lines.
#
#   modbus_library(NAME SOURCES a.cpp b.cpp DEPS other_lib fmt::fmt)   # no SOURCES: header-only
#   modbus_test(NAME SOURCES a_test.cpp DEPS lib)
#
# Libraries take their include root from the repository root, so headers are
# included as "agentkit/logging/log.h".

function(modbus_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()  # header-only
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

function(modbus_test name)
  if(NOT MODBUS_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock_main
                        $<TARGET_NAME_IF_EXISTS:sanitizer_settings>)
  # A hung test fails alone instead of holding the whole run; its children die with it.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 180)
  # Listed for scripts/shuffled_tests.sh, which runs each binary whole, in another order.
  set_property(GLOBAL APPEND PROPERTY MODBUS_TEST_BINARIES "$<TARGET_FILE:${name}>")
endfunction()
