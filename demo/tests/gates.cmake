# Trust gates beyond the plain unit and black-box tests: random-input
# properties, the fuzz corpus through the real shell, injected faults, and
# (with SQLIMPORT_FUZZ, under clang) the libFuzzer target.

set(gates_dir ${CMAKE_CURRENT_LIST_DIR})

option(SQLIMPORT_FUZZ "Build the libFuzzer target (needs clang)" OFF)

if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_executable(sqlimport_properties
    ${gates_dir}/properties_test.cpp
    ${gates_dir}/compose_corpus_test.cpp
    ${gates_dir}/test_process.cpp
    ${gates_dir}/fuzz/compose_check.cpp)
  target_include_directories(sqlimport_properties PRIVATE ${gates_dir})
  target_compile_definitions(sqlimport_properties PRIVATE
    SQLIMPORT_FUZZ_CORPUS="${gates_dir}/fuzz/corpus")
  target_link_libraries(sqlimport_properties PRIVATE sqlimport_core
                        GTest::gtest_main)
  gtest_discover_tests(sqlimport_properties DISCOVERY_TIMEOUT 60)

  add_test(NAME faults
           COMMAND bash ${gates_dir}/faults_test.sh $<TARGET_FILE:sqlimport>)
endif()

if(SQLIMPORT_FUZZ)
  set(fuzz_flags -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
  target_compile_options(sqlimport_core PRIVATE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
  add_executable(sqlimport_fuzz
    ${gates_dir}/fuzz/compose_fuzz.cpp
    ${gates_dir}/fuzz/compose_check.cpp)
  target_compile_options(sqlimport_fuzz PRIVATE ${fuzz_flags})
  target_link_options(sqlimport_fuzz PRIVATE ${fuzz_flags})
  target_link_libraries(sqlimport_fuzz PRIVATE sqlimport_core)
endif()
