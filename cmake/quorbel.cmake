# One static library per source folder; its link list is the set of folders it may use.
function(quorbel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# Headers that nearly every test file includes, parsed once for all test executables.
set(QUORBEL_TEST_PCH <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <string> <vector>
  <map> <memory> <functional> <optional> <chrono> <filesystem>)

# The target whose precompiled header every test executable reuses: a sanitised one is
# about 150 MB, and a copy per executable filled gigabytes of the build folder. GCC takes
# it only into a compile whose predefined macros agree with those it was built with, so it
# is built with the definitions every test executable has (base's and GoogleTest's), and
# it and every test executable are compiled with -pthread, which defines _REENTRANT and
# which some of the libraries they link add.
function(quorbel_test_pch_target out)
  set(target quorbel_test_pch)
  if(NOT TARGET ${target})
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/${target}.cpp CONTENT "")
    add_library(${target} OBJECT ${PROJECT_BINARY_DIR}/${target}.cpp)
    target_link_libraries(${target} PRIVATE base GTest::gmock)
    target_compile_options(${target} PRIVATE -pthread)
    target_precompile_headers(${target} PRIVATE ${QUORBEL_TEST_PCH})
  endif()
  set(${out} ${target} PARENT_SCOPE)
endfunction()

# One test executable per folder, <prefix>_tests, built from the folder's *_test.cpp files
# (a ThreadSanitizer build takes only the suites named in TSAN). ctest still lists one test
# per file, <prefix>_<stem>, which runs the test suites that file declares, and
# <prefix>_rest, which runs any test those filters missed, so none goes unrun.
# Suites named in WORKER run the real executable: the folder's executable is built after
# it and told its path. The filter of each file is left in <prefix>_<stem>_FILTER.
function(quorbel_tests prefix)
  cmake_parse_arguments(ARG "" "" "DEPS;TSAN;WORKER" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(target ${prefix}_tests)
  set(sources "")
  set(covered "")
  set(declared "")
  set(runs_worker OFF)
  foreach(test_source ${test_sources})
    get_filename_component(stem ${test_source} NAME_WE)
    string(REGEX REPLACE "_test$" "" suite ${stem})
    if(QUORBEL_TSAN_SUITES_ONLY AND NOT suite IN_LIST ARG_TSAN)
      continue()
    endif()
    list(APPEND sources ${test_source})
    if(suite IN_LIST ARG_WORKER)
      set(runs_worker ON)
    endif()
    quorbel_test_suites(${test_source} names)
    foreach(name ${names})
      if(name IN_LIST declared)
        message(FATAL_ERROR "${prefix}: test suite ${name} is declared in two files; "
          "one executable holds them all, so each name belongs to one file")
      endif()
    endforeach()
    list(APPEND declared ${names})
    set(patterns "")
    foreach(name ${names})
      list(APPEND patterns "${name}.*" "*/${name}.*")
    endforeach()
    list(JOIN patterns ":" filter)
    string(APPEND covered ":${filter}")
    set(${prefix}_${stem}_FILTER ${filter} PARENT_SCOPE)
    quorbel_add_filtered_test(${prefix}_${stem} ${target} ${filter})
  endforeach()
  if(NOT sources)
    return()
  endif()

  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  quorbel_test_pch_target(pch_target)
  target_precompile_headers(${target} REUSE_FROM ${pch_target})
  target_compile_options(${target} PRIVATE -pthread)
  if(runs_worker)
    add_dependencies(${target} quorbel-worker-next)
    target_compile_definitions(${target}
      PRIVATE WORKER_PATH="$<TARGET_FILE:quorbel-worker-next>")
  endif()

  string(SUBSTRING "${covered}" 1 -1 covered)
  quorbel_add_filtered_test(${prefix}_rest ${target} "*-${covered}")
endfunction()

# A ctest test running the tests of `target` that `filter` selects.
function(quorbel_add_filtered_test name target filter)
  add_test(NAME ${name} COMMAND ${target} --gtest_filter=${filter})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300
    ENVIRONMENT "QUORBEL_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(QUORBEL_TSAN_SUITES_ONLY)
    set_tests_properties(${name} PROPERTIES LABELS tsan)
  endif()
endfunction()

# The test suites a test file declares (their parameterised instantiations run under
# the same names). The file is a configure input, so a new suite is seen.
function(quorbel_test_suites test_source out)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${test_source})
  file(STRINGS ${test_source} declarations
    REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\([A-Za-z0-9_]+,")
  set(names "")
  foreach(declaration ${declarations})
    if(declaration MATCHES "^[A-Z_]+\\(([A-Za-z0-9_]+),")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  if(NOT names)
    message(FATAL_ERROR "${test_source} declares no test")
  endif()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# One libFuzzer executable, <name>_fuzzer, from <name>_fuzzer.cpp in the calling folder.
# The libraries it links are built with -fsanitize=fuzzer-no-link by the fuzz preset.
function(quorbel_fuzzer name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  set(target ${name}_fuzzer)
  add_executable(${target} ${CMAKE_CURRENT_SOURCE_DIR}/${target}.cpp)
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
endfunction()
