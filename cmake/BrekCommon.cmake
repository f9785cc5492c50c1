# Shared compile settings and the helpers every directory uses.

add_library(brek_warnings INTERFACE)
target_compile_options(brek_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wno-missing-field-initializers>)

if(BREK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# brek_glob_sources(<var> <dir>): the .cpp/.c files of a module folder, without
# its tests/ and bench/ subfolders. Globbing (re-checked at build time) lets
# modules be added without editing a shared list.
function(brek_glob_sources out dir)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
  list(FILTER found EXCLUDE REGEX "/(tests|bench|bin|fuzz)/")
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# brek_add_tests(<name> <dir> LIBS ...): one GoogleTest executable from every
# *_test.cpp in <dir> and the test-support sources in <dir>/support; each test
# case becomes its own CTest test so ctest runs them in parallel, each in a
# process of its own. Every test binary can use the per-test home
# ("tests/home_fixture.h").
function(brek_add_tests name dir)
  if(NOT BREK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  if(NOT test_sources)
    return()
  endif()
  file(GLOB support_sources CONFIGURE_DEPENDS "${dir}/support/*.cpp")
  add_executable(${name} ${test_sources} ${support_sources} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/brek-connectivity")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main brek_warnings)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "BREK_TEST=1")
  brek_add_whole_binary_test(${name} ENVIRONMENT "BREK_TEST=1")
endfunction()

# brek_add_whole_binary_test(<name> ENVIRONMENT ...): one more CTest test that
# runs every case of <name> in one process, in shuffled order, so a test that
# leaks HOME, environment or process-wide state into the next fails here.
function(brek_add_whole_binary_test name)
  cmake_parse_arguments(ARG "" "" "ENVIRONMENT" ${ARGN})
  add_test(NAME ${name}.whole-binary COMMAND ${name} --gtest_shuffle)
  set_tests_properties(${name}.whole-binary PROPERTIES
    LABELS whole-binary TIMEOUT 900 ENVIRONMENT "${ARG_ENVIRONMENT}")
endfunction()

# brek_add_bench(<name> <sources...> LIBS ...)
function(brek_add_bench name)
  if(NOT BREK_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} brek_warnings)
endfunction()
