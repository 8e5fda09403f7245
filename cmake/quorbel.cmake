# One static library per source folder; its link list is the set of folders it may use.
function(quorbel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# One test executable per *_test.cpp file in the calling folder. Suites named in TSAN
# also run under ThreadSanitizer; a ThreadSanitizer build makes only those.
function(quorbel_tests prefix)
  cmake_parse_arguments(ARG "" "" "DEPS;TSAN;WORKER" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(test_source ${tests})
    get_filename_component(stem ${test_source} NAME_WE)
    string(REGEX REPLACE "_test$" "" suite ${stem})
    list(FIND ARG_TSAN ${suite} tsan_index)
    if(QUORBEL_TSAN_SUITES_ONLY AND tsan_index EQUAL -1)
      continue()
    endif()
    set(target ${prefix}_${stem})
    add_executable(${target} ${test_source})
    target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES TIMEOUT 300
      ENVIRONMENT "QUORBEL_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    if(NOT tsan_index EQUAL -1)
      set_tests_properties(${target} PROPERTIES LABELS tsan)
    endif()
    # Suites listed under WORKER run the real executable: built after it, told its path.
    list(FIND ARG_WORKER ${suite} worker_index)
    if(NOT worker_index EQUAL -1)
      add_dependencies(${target} quorbel-worker-next)
      target_compile_definitions(${target}
        PRIVATE WORKER_PATH="$<TARGET_FILE:quorbel-worker-next>")
    endif()
  endforeach()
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
