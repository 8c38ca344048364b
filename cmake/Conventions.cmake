# Directory conventions, so that adding a test or a benchmark needs no build edit:
#   <dir>/*_test.cpp   one GoogleTest executable per file; its cases are registered with CTest
#   <dir>/*_bench.cpp  one benchmark executable per file, registered with CTest under the label
#                      `bench`, which `make test` leaves out and `make bench` runs, one at a time
#   <dir>/*_fuzz.cpp   one libFuzzer executable per file (with VEXMOOR_FUZZ), part of the target
#                      `fuzzers`; scripts/run-fuzzers runs every *_fuzz executable of the build
include(GoogleTest)

# vexmoor_add_tests(DIR <dir> LABEL <label> [TIMEOUT <s>] [FIXTURE <name>] LIBS <targets...>)
# FIXTURE: a CTest fixture (FIXTURES_SETUP elsewhere) that every case needs.
function(vexmoor_add_tests)
  cmake_parse_arguments(ARG "" "DIR;LABEL;TIMEOUT;FIXTURE" "LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(fixture "")
  if(ARG_FIXTURE)
    set(fixture FIXTURES_REQUIRED ${ARG_FIXTURE})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS "${ARG_DIR}/*_test.cpp")
  foreach(source IN LISTS sources)
    get_filename_component(name "${source}" NAME_WE)
    add_executable(${name} "${source}")
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      # Listing a sanitized binary's tests can take longer than the default 5 s on a loaded machine.
      DISCOVERY_TIMEOUT 120
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
      PROPERTIES LABELS "${ARG_LABEL}" TIMEOUT ${ARG_TIMEOUT} ${fixture})
  endforeach()
endfunction()

# vexmoor_add_benchmarks(DIR <dir> LIBS <targets...>)
function(vexmoor_add_benchmarks)
  cmake_parse_arguments(ARG "" "DIR" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${ARG_DIR}/*_bench.cpp")
  foreach(source IN LISTS sources)
    get_filename_component(name "${source}" NAME_WE)
    add_executable(${name} "${source}")
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
    add_dependencies(benchmarks ${name})
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS bench TIMEOUT 1800 RUN_SERIAL TRUE)
  endforeach()
endfunction()

# vexmoor_add_fuzzers(DIR <dir> LIBS <targets...>)
# A target links LIBS unless the variable <name>_LIBS names others (a parser that stands alone).
function(vexmoor_add_fuzzers)
  if(NOT VEXMOOR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "DIR" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${ARG_DIR}/*_fuzz.cpp")
  foreach(source IN LISTS sources)
    get_filename_component(name "${source}" NAME_WE)
    add_executable(${name} "${source}")
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    if(DEFINED ${name}_LIBS)
      target_link_libraries(${name} PRIVATE ${${name}_LIBS})
    else()
      target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    endif()
    add_dependencies(fuzzers ${name})
  endforeach()
endfunction()

if(NOT TARGET benchmarks)
  add_custom_target(benchmarks)
endif()
if(NOT TARGET fuzzers)
  add_custom_target(fuzzers)
endif()
