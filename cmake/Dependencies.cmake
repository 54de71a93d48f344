# Third-party libraries, all from Debian 12 packages (see scripts/setup.sh).
find_package(Threads REQUIRED)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(spdlog CONFIG REQUIRED)
find_package(tl-expected CONFIG REQUIRED)
find_package(nlohmann_json CONFIG REQUIRED)
find_package(tomlplusplus CONFIG REQUIRED)
find_package(yaml-cpp CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(INIH REQUIRED IMPORTED_TARGET inih INIReader)

find_package(CLI11 CONFIG REQUIRED)
find_package(prometheus-cpp CONFIG REQUIRED)

if(MODBUS_BUILD_TESTS)
  find_package(GTest CONFIG REQUIRED)
endif()

# Standalone Asio ships no CMake package.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(asio INTERFACE)
target_include_directories(asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# Asio 1.22 picks aligned_alloc or operator new by include order; every user must agree, or
# memory is freed by the other allocator.
target_compile_definitions(asio INTERFACE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
# A request nests about ten coroutine frames and completion handlers; Asio keeps two freed blocks
# per kind and thread for reuse, so most of them went back to malloc. Sixteen keep a request's
# worth. Part of a thread-local layout: every user must agree, as above.
target_compile_definitions(asio INTERFACE ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16)
target_link_libraries(asio INTERFACE Threads::Threads)

if(MODBUS_BUILD_TESTS)
  # libmodbus is an independent peer for interoperability tests only.
  pkg_check_modules(LIBMODBUS IMPORTED_TARGET libmodbus)
endif()
