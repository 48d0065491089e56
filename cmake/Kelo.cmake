# Helpers shared by every module's CMakeLists.txt.

# kelo_sanitizer_tests: every test program but the window tests, which the sanitizer pass runs
# (ctest -L 'unit|system' -LE gui in a KELO_SANITIZE or KELO_FUZZ build; scripts/setup.sh test).
if(NOT TARGET kelo_sanitizer_tests)
  add_custom_target(kelo_sanitizer_tests)
endif()

# A test case's time-out in seconds, unless its program says otherwise. The case gets it in KELO_TEST_TIMEOUT
# as well: waits for what is bound to come may take the case's whole time, less what its end needs
# (tests/support/TestTime.h).
set(KELO_TEST_TIMEOUT 300)

# The CTest processor count and time-out of a case that starts the movie player or WebKit's processes: the
# player's compilation and the web, network and X server processes keep several processors busy. ctest
# --parallel N runs N / this many such cases at once beside lighter ones (one at a time below that): run all
# at once on a loaded machine, each waited seconds for its first frame and some ran out of time. Some such
# cases load a dozen players one after another, which took up to 5 minutes on a machine loaded far beyond
# its processors.
set(KELO_WEB_TEST_PROCESSORS 4)
set(KELO_WEB_TEST_TIMEOUT 600)

# kelo_add_test(<name> SOURCES ... [LIBS ...] [LABELS unit|system|gui ...] [PROCESSORS n] [TIMEOUT s])
# A GoogleTest program in the common output folder, its cases discovered one by one. PROCESSORS: how many
# of ctest's parallel slots each case takes; TIMEOUT: each case's time-out (KELO_WEB_TEST_PROCESSORS and
# KELO_WEB_TEST_TIMEOUT for the player's and WebKit's).
function(kelo_add_test name)
  cmake_parse_arguments(ARG "" "PROCESSORS;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_PROCESSORS)
    set(ARG_PROCESSORS 1)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT ${KELO_TEST_TIMEOUT})
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  if("gui" IN_LIST ARG_LABELS)
    # A sanitizer build runs no window tests: it builds them only when asked by name.
    if(KELO_SANITIZE OR KELO_FUZZ)
      set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  else()
    add_dependencies(kelo_sanitizer_tests ${name})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE KELO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KELO_BIN_DIR="${KELO_BIN_DIR}")
  # The tests' own code is not optimised (half the build time of a test file); the code they test is.
  target_compile_options(${name} PRIVATE -O0)
  # Every test runs under kelo_test_run: a private home, and nothing it starts outlives it.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${KELO_BIN_DIR}/kelo_test_run)
  add_dependencies(${name} kelo_test_run)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} PROCESSORS ${ARG_PROCESSORS} ENVIRONMENT "KELO_TEST_TIMEOUT=${ARG_TIMEOUT}")
  # The labels go on the cases once they are known: gtest_discover_tests writes a list among its PROPERTIES
  # out unquoted, so "system;gui" left the label "system" alone, took "gui" for a property's name and lost
  # the properties after it (the time-out).
  set(labels ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${labels} "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels})
endfunction()

# kelo_add_fuzzer(<name> SOURCES ... [LIBS ...]): a libFuzzer target, built only with KELO_FUZZ (a clang
# build with ASan and UBSan, whose tests the sanitizer pass runs too).
if(KELO_FUZZ AND NOT TARGET kelo_fuzzers)
  add_custom_target(kelo_fuzzers)
endif()
function(kelo_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT KELO_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(kelo_fuzzers ${name})
endfunction()

# kelo_add_bench(<name> SOURCES ... [LIBS ...]): a benchmark program; scripts/bench.sh runs them all.
if(NOT TARGET kelo_benches)
  add_custom_target(kelo_benches)
endif()
function(kelo_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(KELO_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} Threads::Threads)
  target_compile_definitions(${name} PRIVATE KELO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KELO_BIN_DIR="${KELO_BIN_DIR}")
  set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  add_dependencies(kelo_benches ${name})
endfunction()

# Dependencies, all from Debian packages (scripts/packages.txt).
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost REQUIRED)
pkg_check_modules(TINYXML REQUIRED IMPORTED_TARGET tinyxml)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
