# Every library of the system, found once here so each folder only names
# the imported targets it links.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)

pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(EVENT REQUIRED IMPORTED_TARGET libevent libevent_pthreads)
pkg_check_modules(TC REQUIRED IMPORTED_TARGET tokyocabinet)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
pkg_check_modules(XML2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(CBOR REQUIRED IMPORTED_TARGET libcbor)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)

find_library(LEVELDB_LIB leveldb REQUIRED)
find_library(NNG_LIB nng REQUIRED)
find_library(JSONPARSER_LIB jsonparser REQUIRED)
find_library(CRYPT_LIB crypt REQUIRED)
find_path(JSONPARSER_INCLUDE json-parser/json.h REQUIRED)
