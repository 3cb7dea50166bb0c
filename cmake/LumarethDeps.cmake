# Third-party packages: Debian's, found by CMake or pkg-config, and the pinned
# npm packages that scripts/install-deps puts under .cache/deps.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
# Header-only; its configuration gives only the include folder.
find_package(RapidJSON 1.1 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
# ISA-L's igzip: the model download's gzip inflating and its CRC-32, several
# times as fast as zlib's on this kind of machine.
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS url system)

set(LUMARETH_NPM_DIR ${CMAKE_SOURCE_DIR}/.cache/deps/node_modules CACHE PATH "Installed pinned npm packages")
find_program(NODE_EXECUTABLE node REQUIRED)
find_program(PYTHON3_EXECUTABLE python3 REQUIRED)

# sherpa-onnx ships its C library and ONNX Runtime with SONAME = file name and
# RPATH $ORIGIN; we copy both next to every program and test that loads them.
set(SHERPA_ONNX_DIR ${LUMARETH_NPM_DIR}/sherpa-onnx-linux-x64)
set(SHERPA_ONNX_LIBS ${SHERPA_ONNX_DIR}/libsherpa-onnx-c-api.so ${SHERPA_ONNX_DIR}/libonnxruntime.so)
if(EXISTS ${SHERPA_ONNX_DIR}/libsherpa-onnx-c-api.so)
  foreach(dest ${CMAKE_BINARY_DIR}/bin ${CMAKE_BINARY_DIR}/unit)
    file(COPY ${SHERPA_ONNX_LIBS} DESTINATION ${dest})
  endforeach()
  add_library(sherpa_onnx SHARED IMPORTED GLOBAL)
  set_target_properties(sherpa_onnx PROPERTIES
    IMPORTED_LOCATION ${CMAKE_BINARY_DIR}/bin/libsherpa-onnx-c-api.so
    IMPORTED_SONAME libsherpa-onnx-c-api.so)
else()
  message(FATAL_ERROR "sherpa-onnx is not installed under ${SHERPA_ONNX_DIR}: run scripts/install-deps")
endif()

# Executables find the copied shared libraries beside themselves.
set(CMAKE_BUILD_RPATH "$ORIGIN")
set(CMAKE_INSTALL_RPATH "$ORIGIN")
