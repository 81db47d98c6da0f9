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

# zekd's allocator. Its messages are made by one thread and freed by
# another (the reader makes an entry, a sender frees it), which the
# platform's allocator serves through a shared arena under its lock and
# with heap consolidation on the path; jemalloc keeps such frees cheap and
# the resident size flat. A sanitizer replaces the allocator with its own.
if(ZEK_JEMALLOC AND NOT ZEK_SANITIZE AND NOT ZEK_TSAN AND NOT ZEK_FUZZ)
  pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
endif()
