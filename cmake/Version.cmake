# Stamps the version, the git commit and the build time into the program. The stamp is
# rewritten only when the commit or version changes, so an unchanged tree does not relink.
set(VERSION_STAMP ${CMAKE_BINARY_DIR}/generated/version_stamp.cpp)
add_custom_target(version_stamp_update
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT=${VERSION_STAMP}
          -DVERSION=v${PROJECT_VERSION} -P ${PROJECT_SOURCE_DIR}/cmake/StampVersion.cmake
  BYPRODUCTS ${VERSION_STAMP}
  COMMENT "Checking the version stamp")
add_library(version_stamp STATIC ${VERSION_STAMP})
add_dependencies(version_stamp version_stamp_update)
target_include_directories(version_stamp PUBLIC ${PROJECT_SOURCE_DIR})
