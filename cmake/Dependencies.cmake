# Finds every dependency once and gives each one a target. Debian's CMake packages are used as
# they are; what ships without one (pkg-config libraries, header-only libraries, and the
# prebuilt libraries the set-up unpacks into .deps/) gets an imported target named zelkor::*.

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(cppzmq REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(date CONFIG REQUIRED)
find_package(Eigen3 REQUIRED NO_MODULE)
find_package(OpenMP REQUIRED)
find_package(faiss CONFIG QUIET)
find_package(ONNX CONFIG QUIET)
if(ZELKOR_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(ZELKOR_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

find_program(ZELKOR_PROTOC protoc REQUIRED)
find_program(ZELKOR_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
find_program(ZELKOR_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)

pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswscale libswresample)
pkg_check_modules(OPENCC REQUIRED IMPORTED_TARGET opencc)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBPLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(POLYCLIPPING REQUIRED IMPORTED_TARGET polyclipping)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(ZMQ REQUIRED IMPORTED_TARGET libzmq)

# Header-only and plain libraries without a package.
add_library(zelkor::cld2 INTERFACE IMPORTED GLOBAL)
target_include_directories(zelkor::cld2 INTERFACE /usr/include/cld2)
target_link_libraries(zelkor::cld2 INTERFACE cld2)

add_library(zelkor::dtl INTERFACE IMPORTED GLOBAL)
target_include_directories(zelkor::dtl INTERFACE /usr/include/dtl)

# stb's implementations are compiled into Debian's libstb.
add_library(zelkor::stb INTERFACE IMPORTED GLOBAL)
target_include_directories(zelkor::stb INTERFACE /usr/include/stb)
target_link_libraries(zelkor::stb INTERFACE stb)

# Debian builds cpp-httplib as a library with TLS and compression on; its pkg-config file
# carries the matching definitions, without which the classes' layout would not match.
pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(zelkor::httplib INTERFACE IMPORTED GLOBAL)
target_link_libraries(zelkor::httplib INTERFACE Threads::Threads PkgConfig::CPPHTTPLIB)

add_library(zelkor::websocketpp INTERFACE IMPORTED GLOBAL)
target_compile_definitions(zelkor::websocketpp INTERFACE ASIO_STANDALONE=0)

add_library(zelkor::zmq INTERFACE IMPORTED GLOBAL)
target_link_libraries(zelkor::zmq INTERFACE cppzmq PkgConfig::ZMQ)

# Prebuilt libraries from .deps/ are copied into build/lib, where every program's rpath looks.
set(_zk_lib "${CMAKE_BINARY_DIR}/lib")
file(MAKE_DIRECTORY "${_zk_lib}")

# ONNX Runtime: the packaged library names itself libonnxruntime.so.1 but ships under the bare
# name, so the copy takes the SONAME and the bare name links to it.
set(_ort_dir "${ZELKOR_DEPS_DIR}/onnxruntime-pkg")
set(_ort_headers "${_ort_dir}/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers")
if(EXISTS "${_ort_dir}/Plugins/Linux/x64/libonnxruntime.so")
  configure_file("${_ort_dir}/Plugins/Linux/x64/libonnxruntime.so" "${_zk_lib}/libonnxruntime.so.1" COPYONLY)
  configure_file("${_ort_dir}/Plugins/Linux/x64/libonnxruntime_providers_shared.so"
                 "${_zk_lib}/libonnxruntime_providers_shared.so" COPYONLY)
  file(CREATE_LINK "libonnxruntime.so.1" "${_zk_lib}/libonnxruntime.so" SYMBOLIC)
  add_library(zelkor::onnxruntime SHARED IMPORTED GLOBAL)
  set_target_properties(zelkor::onnxruntime PROPERTIES
    IMPORTED_LOCATION "${_zk_lib}/libonnxruntime.so.1"
    IMPORTED_SONAME "libonnxruntime.so.1"
    INTERFACE_INCLUDE_DIRECTORIES "${_ort_headers}")
else()
  message(FATAL_ERROR "ONNX Runtime is missing from ${_ort_dir}: run scripts/setup")
endif()

# ggml: GGUF parsing and the block quantisation formats (libggml-base only).
set(_ggml_lib "${ZELKOR_DEPS_DIR}/ggml-bin/bins/linux-x64/libggml-base.so")
if(EXISTS "${_ggml_lib}" AND EXISTS "${ZELKOR_DEPS_DIR}/ggml/include/gguf.h")
  configure_file("${_ggml_lib}" "${_zk_lib}/libggml-base.so" COPYONLY)
  add_library(zelkor::ggml SHARED IMPORTED GLOBAL)
  set_target_properties(zelkor::ggml PROPERTIES
    IMPORTED_LOCATION "${_zk_lib}/libggml-base.so"
    IMPORTED_SONAME "libggml-base.so"
    INTERFACE_INCLUDE_DIRECTORIES "${ZELKOR_DEPS_DIR}/ggml/include")
else()
  message(FATAL_ERROR "ggml is missing from ${ZELKOR_DEPS_DIR}: run scripts/setup")
endif()

# sqlite-vss loadable extensions, loaded at run time by path.
set(ZELKOR_VSS_DIR "${ZELKOR_DEPS_DIR}/sqlite-vss/lib")
set(ZELKOR_VSS0_PATH "${ZELKOR_VSS_DIR}/vss0.so")
set(ZELKOR_VECTOR0_PATH "${ZELKOR_VSS_DIR}/vector0.so")
if(NOT EXISTS "${ZELKOR_VSS0_PATH}")
  message(FATAL_ERROR "sqlite-vss is missing from ${ZELKOR_VSS_DIR}: run scripts/setup")
endif()
# The engine loads them from build/lib (beside its folder) at start.
configure_file("${ZELKOR_VSS0_PATH}" "${_zk_lib}/vss0.so" COPYONLY)
configure_file("${ZELKOR_VECTOR0_PATH}" "${_zk_lib}/vector0.so" COPYONLY)
