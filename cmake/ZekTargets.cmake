# zek_library(NAME SOURCES file... [LINKS target...]): one static library
# of the listed sources; headers are included as "folder/name.h" from src/.
function(zek_library name)
  cmake_parse_arguments(arg "" "" "SOURCES;LINKS" ${ARGN})
  add_library(${name} STATIC ${arg_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${arg_LINKS})
endfunction()

# zek_compile_lightly(TARGET): test files, benchmarks and load drivers
# are most of the build's compile time and gain nothing from the
# optimiser, nor from AddressSanitizer's and UBSan's instrumentation of
# their own code (compiling them takes less than half the time without).
# In the Debug presets they compile without both; the code they test keeps
# its flags, sanitizers included, in the libraries, and what they allocate
# still comes from the sanitizer's allocator, so the libraries' faults on
# it are caught. ThreadSanitizer stays on: a test's own threads share data
# with the code under test.
function(zek_compile_lightly target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-O0>)
  if(ZEK_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=all)
  endif()
endfunction()

# zek_test(STEM LINKS target... [SOURCES file...] [TSAN filter]): the
# GoogleTest cases of STEM.cpp. They compile as the object library
# <folder>_<STEM>, where the folder may add the module's definitions,
# dependencies and ENABLE_EXPORTS, and link with the other modules of the
# folder into one program, <folder>_tests, made when the folder's
# CMakeLists.txt ends: one link a folder instead of one a module. CTest
# knows each case as a test of its own (a process each), and the program
# as the test <folder>_tests: every case in one process, in a random
# order (see zek_test_program). A helper source that
# several modules of a folder name compiles once, with the first. TSAN
# names the cases (a --gtest_filter; "*" for every case of the module)
# that run again under ThreadSanitizer; they carry the label "tsan". A
# ThreadSanitizer build makes only the modules that name such cases.
function(zek_test stem)
  cmake_parse_arguments(arg "" "TSAN" "LINKS;SOURCES" ${ARGN})
  if(ZEK_TSAN AND NOT arg_TSAN)
    return()
  endif()
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(module ${folder}_${stem})
  get_directory_property(shared ZEK_TEST_SHARED_SOURCES)
  set(sources ${stem}.cpp)
  foreach(source IN LISTS arg_SOURCES)
    get_filename_component(path ${source} ABSOLUTE)
    if(NOT path IN_LIST shared)
      list(APPEND sources ${path})
      set_property(DIRECTORY APPEND PROPERTY ZEK_TEST_SHARED_SOURCES ${path})
    endif()
  endforeach()
  add_library(${module} OBJECT ${sources})
  target_include_directories(${module} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${module} PRIVATE ${arg_LINKS} zek_testsupport GTest::gtest GTest::gmock)
  target_compile_definitions(${module} PRIVATE
    ZEK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ZEK_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures")
  zek_compile_lightly(${module})
  if(arg_TSAN)
    if(arg_TSAN STREQUAL "*")
      zek_test_cases_of(filter ${CMAKE_CURRENT_SOURCE_DIR}/${stem}.cpp)
    else()
      set(filter ${arg_TSAN})
    endif()
    set_property(DIRECTORY APPEND PROPERTY ZEK_TEST_TSAN_FILTERS ${filter})
  endif()
  get_directory_property(modules ZEK_TEST_MODULES)
  if(NOT modules)
    cmake_language(DEFER CALL zek_test_program)
  endif()
  set_property(DIRECTORY APPEND PROPERTY ZEK_TEST_MODULES ${module})
endfunction()

# The --gtest_filter of every case defined in one test file, from the
# suites it names (plain, parameterised and typed); the file is read again
# whenever it changes. In a folder's program "*" would take the cases of
# the other modules too.
function(zek_test_cases_of out file)
  file(STRINGS ${file} lines REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\( *[A-Za-z0-9_]+")
  set(patterns "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[A-Z_]+\\( *([A-Za-z0-9_]+).*" "\\1" suite "${line}")
    list(APPEND patterns "${suite}.*" "*/${suite}.*" "${suite}/*")
  endforeach()
  list(REMOVE_DUPLICATES patterns)
  list(JOIN patterns ":" filter)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  set(${out} "${filter}" PARENT_SCOPE)
endfunction()

# The libraries that the link interfaces of targets, followed through,
# name with the WHOLE_ARCHIVE feature.
function(zek_whole_archives out)
  set(whole "")
  set(seen "")
  set(pending ${ARGN})
  while(pending)
    list(POP_FRONT pending item)
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    if(item MATCHES "^\\$<LINK_LIBRARY:WHOLE_ARCHIVE,([^>]+)>$")
      list(APPEND whole ${CMAKE_MATCH_1})
      list(APPEND pending ${CMAKE_MATCH_1})
    elseif(item MATCHES "^\\$<LINK_ONLY:([^>]+)>$")
      list(APPEND pending ${CMAKE_MATCH_1})
    elseif(TARGET ${item})
      get_target_property(interface ${item} INTERFACE_LINK_LIBRARIES)
      if(interface)
        list(APPEND pending ${interface})
      endif()
    endif()
  endwhile()
  list(REMOVE_DUPLICATES whole)
  set(${out} ${whole} PARENT_SCOPE)
endfunction()

# The program of a folder's test modules (called when the folder's
# CMakeLists.txt ends), and its cases for CTest: in a ThreadSanitizer
# build the TSAN cases alone, labelled "tsan". Otherwise the program run
# whole is a test, labelled "whole": all its cases in one process in a
# random order (--gtest_shuffle; the program prints the seed, which
# --gtest_random_seed takes again), so that state one case leaves behind
# meets the others; and each case is a test too, labelled "case", for
# running one alone. A run of the suite takes either (ctest -LE case, as
# scripts/test does). A folder whose cases only make sense a process each
# (each starts servers of its own and mostly waits on them, so one
# process would run them one after the other) sets ZEK_TEST_PER_CASE
# before its first zek_test: it has no "whole" test, and its cases are
# labelled by the folder, those named by TSAN "tsan".
function(zek_test_program)
  get_directory_property(modules ZEK_TEST_MODULES)
  get_directory_property(filters ZEK_TEST_TSAN_FILTERS)
  list(JOIN filters ":" tsan)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(program ${folder}_tests)
  add_executable(${program})
  set_property(GLOBAL APPEND PROPERTY ZEK_RUN_TARGETS ${program})
  target_link_libraries(${program} PRIVATE ${modules} GTest::gtest_main)
  # A library that one module links whole (its objects register themselves)
  # and another links plainly is linked whole.
  zek_whole_archives(whole ${modules})
  foreach(library IN LISTS whole)
    set_property(TARGET ${program} PROPERTY LINK_LIBRARY_OVERRIDE_${library} WHOLE_ARCHIVE)
  endforeach()
  # What the folder set on a module for its cases to run: the programs and
  # libraries they start or load (an object library alone would wait only
  # for their compiling), and exporting the server's functions to them.
  foreach(module IN LISTS modules)
    get_target_property(needs ${module} MANUALLY_ADDED_DEPENDENCIES)
    if(needs)
      add_dependencies(${program} ${needs})
    endif()
    get_target_property(exports ${module} ENABLE_EXPORTS)
    if(exports)
      set_target_properties(${program} PROPERTIES ENABLE_EXPORTS ON)
    endif()
  endforeach()
  set(environment
      "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1;LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp")
  set(properties ENVIRONMENT "${environment}")
  if(ZEK_TSAN)
    gtest_discover_tests(${program} DISCOVERY_TIMEOUT 60 TEST_FILTER ${tsan} PROPERTIES LABELS tsan ${properties})
    return()
  endif()
  if(NOT ZEK_TEST_PER_CASE)
    add_test(NAME ${program} COMMAND ${program} --gtest_shuffle)
    # Its cases one after the other: the longest of the programs.
    set_tests_properties(${program} PROPERTIES LABELS whole TIMEOUT 1800 ENVIRONMENT "${environment}")
    # One label each: the discovery splits a list given as a value.
    gtest_discover_tests(${program} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS case ${properties})
  elseif(tsan)
    gtest_discover_tests(${program} DISCOVERY_TIMEOUT 60 TEST_FILTER ${tsan} PROPERTIES LABELS tsan ${properties})
    gtest_discover_tests(${program} DISCOVERY_TIMEOUT 60 TEST_FILTER -${tsan} PROPERTIES LABELS ${folder} ${properties})
  else()
    gtest_discover_tests(${program} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${folder} ${properties})
  endif()
endfunction()

# Leaves in the default build only the programs the build runs (the
# targets named by the global property ZEK_RUN_TARGETS: test programs,
# fuzz targets); every other target is made only when one of them needs
# it, so the ThreadSanitizer and fuzz builds compile no more than they run.
function(zek_build_only_run)
  get_property(run GLOBAL PROPERTY ZEK_RUN_TARGETS)
  set(pending ${PROJECT_SOURCE_DIR})
  while(pending)
    list(POP_FRONT pending dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      if(NOT target IN_LIST run)
        set_property(TARGET ${target} PROPERTY EXCLUDE_FROM_ALL ON)
      endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${subdirs})
  endwhile()
endfunction()
