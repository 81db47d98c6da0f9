# zek_library(NAME SOURCES file... [LINKS target...]): one static library
# of the listed sources; headers are included as "folder/name.h" from src/.
function(zek_library name)
  cmake_parse_arguments(arg "" "" "SOURCES;LINKS" ${ARGN})
  add_library(${name} STATIC ${arg_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${arg_LINKS})
endfunction()

# zek_test(STEM LINKS target... [SOURCES file...] [TSAN filter]): the
# GoogleTest program <folder>_<STEM> built from STEM.cpp, each case
# discovered by CTest. TSAN names the cases (a --gtest_filter) that run
# again under ThreadSanitizer; they carry the label "tsan". A ThreadSanitizer
# build makes only the programs that name such cases.
function(zek_test stem)
  cmake_parse_arguments(arg "" "TSAN" "LINKS;SOURCES" ${ARGN})
  if(ZEK_TSAN AND NOT arg_TSAN)
    return()
  endif()
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(target ${folder}_${stem})
  add_executable(${target} ${stem}.cpp ${arg_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${arg_LINKS} zek_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    ZEK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ZEK_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures")
  set(discover "")
  set(label ${folder})
  if(arg_TSAN)
    set(label tsan)
  endif()
  if(ZEK_TSAN)
    set(discover TEST_FILTER ${arg_TSAN})
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 ${discover}
    PROPERTIES LABELS ${label}
               ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()
