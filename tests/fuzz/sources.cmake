# What the fuzz targets link: only the parsers and what those need, not the whole backend, so the
# GTK, libssh and coroutine code never has to build under the fuzzing compiler. The fuzzing build
# and the seed replay of the normal build both link exactly this list, so a source missing from it
# fails the normal build too.
set(PELORN_FUZZ_SOURCES
  ai/reply.cpp
  bridge/args.cpp bridge/json_writer.cpp
  storage/error.cpp storage/db.cpp storage/migrations.cpp storage/crypto.cpp storage/config_file.cpp
  storage/connect_texts.cpp
  storage/config_export.cpp storage/config_import.cpp storage/group_parents.cpp storage/payload_walk.cpp
  storage/master_password.cpp
  util/files.cpp util/gzip.cpp util/http_error.cpp util/os_error.cpp util/sha256.cpp util/time.cpp util/utf8.cpp
  util/uuid.cpp)
list(TRANSFORM PELORN_FUZZ_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/src/)
set(PELORN_FUZZ_LIBRARIES
  nlohmann_json::nlohmann_json SQLite::SQLite3 OpenSSL::Crypto ZLIB::ZLIB PkgConfig::ARGON2 PkgConfig::SIMDJSON fmt::fmt)
file(GLOB PELORN_FUZZ_TARGETS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_fuzz.cpp)
