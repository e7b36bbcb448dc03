# External libraries, all from Debian packages (see scripts/deps.sh).
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(THRIFT REQUIRED IMPORTED_TARGET thrift)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma)
find_library(LEVELDB_LIB leveldb REQUIRED)
find_library(SNAPPY_LIB snappy REQUIRED)
find_library(XXHASH_LIB xxhash REQUIRED)
find_program(THRIFT_COMPILER thrift REQUIRED)

add_library(vask_ext INTERFACE)
target_compile_definitions(vask_ext INTERFACE MSGPACK_NO_BOOST BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(vask_ext INTERFACE
  PkgConfig::THRIFT PkgConfig::RE2 PkgConfig::LZMA
  ${LEVELDB_LIB} ${SNAPPY_LIB} ${XXHASH_LIB}
  OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)
