# vantor_module(<name> [DEPS <targets>...] [PRIVATE_DEPS <targets>...] [TEST_DEPS <targets>...]
#               [EXCLUDE_SOURCES <paths under src/>...] [EXCLUDE_TESTS <folders under tests/>...])
#
# One static library per module: every .cpp under src/ (recursively) but the
# excluded ones, which another target builds; public headers under include/.
# Tests are the .cpp files under tests/ (but the excluded folders) in one
# program, vantor_<name>_tests, except files named *_concurrency_test.cpp:
# they form vantor_<name>_concurrency_tests, which the ThreadSanitizer build
# also runs.
function(vantor_module name)
  cmake_parse_arguments(arg "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;EXCLUDE_SOURCES;EXCLUDE_TESTS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  foreach(excluded IN LISTS arg_EXCLUDE_SOURCES)
    list(REMOVE_ITEM sources ${dir}/src/${excluded})
  endforeach()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${dir}/tests/*.cpp)
  foreach(excluded IN LISTS arg_EXCLUDE_TESTS)
    list(FILTER tests EXCLUDE REGEX "^${dir}/tests/${excluded}/")
  endforeach()
  vantor_library(${name} SOURCES ${sources} TESTS ${tests} DEPS ${arg_DEPS} PRIVATE_DEPS ${arg_PRIVATE_DEPS}
                 TEST_DEPS ${arg_TEST_DEPS})
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/unity_exclusions.cmake)

# vantor_unity_batches(<target> <files>...)
#
# In a batched build (VANTOR_UNITY_BUILD), the target's files in batches of
# eight consecutive ones, counted in the given order; a file listed in
# VANTOR_UNITY_EXCLUDED is compiled on its own, and its batch is one file
# short, so that the other batches stay as they are. Call it in the folder
# that defines the target.
function(vantor_unity_batches target)
  if(NOT VANTOR_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
  set(index 0)
  foreach(file IN LISTS ARGN)
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${file})
    if(relative IN_LIST VANTOR_UNITY_EXCLUDED)
      set_source_files_properties(${file} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    else()
      math(EXPR batch "${index} / 8")
      set_source_files_properties(${file} PROPERTIES UNITY_GROUP ${target}_${batch})
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
endfunction()

# vantor_library(<name> SOURCES <files>... TESTS <files>... [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...])
#
# The library vantor_<name> from the given sources, with the headers and
# sources of the calling folder's module, and its test programs from the
# given test files (split as vantor_module() says). A module calls it
# directly for a second library built from its own folders, above modules
# that its first library lies below. Every library joins the list that the
# deliverables link whole.
function(vantor_library name)
  cmake_parse_arguments(arg "" "" "SOURCES;TESTS;DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  set(target vantor_${name})
  string(REPLACE "-" "_" target ${target})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})

  if(arg_SOURCES)
    add_library(${target} STATIC ${arg_SOURCES})
    target_include_directories(${target} PUBLIC ${dir}/include PRIVATE ${dir}/src)
    target_link_libraries(${target} PUBLIC ${arg_DEPS} PRIVATE ${arg_PRIVATE_DEPS})
    vantor_unity_batches(${target} ${arg_SOURCES})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${dir}/include)
    target_link_libraries(${target} INTERFACE ${arg_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY VANTOR_LIBRARY_TARGETS ${target})

  if(NOT VANTOR_BUILD_TESTS)
    return()
  endif()
  set(tests ${arg_TESTS})
  set(concurrency_tests ${tests})
  list(FILTER concurrency_tests INCLUDE REGEX "_concurrency_test\\.cpp$")
  list(FILTER tests EXCLUDE REGEX "_concurrency_test\\.cpp$")
  foreach(kind IN ITEMS all concurrency)
    if(kind STREQUAL "all")
      set(files ${tests})
      set(test_target ${target}_tests)
      set(label unit)
    else()
      set(files ${concurrency_tests})
      set(test_target ${target}_concurrency_tests)
      set(label concurrency)
    endif()
    if(NOT files)
      continue()
    endif()
    add_executable(${test_target} ${files})
    vantor_unity_batches(${test_target} ${files})
    target_include_directories(${test_target} PRIVATE ${dir}/tests ${dir}/src)
    target_link_libraries(${test_target} PRIVATE ${target} ${arg_PRIVATE_DEPS} ${arg_TEST_DEPS}
                          GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    add_test(NAME ${test_target} COMMAND ${test_target} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${test_target} PROPERTIES LABELS ${label}
                         ENVIRONMENT "VANTOR_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
    if(kind STREQUAL "concurrency")
      add_dependencies(vantor_concurrency_tests ${test_target})
    endif()
  endforeach()
endfunction()

if(VANTOR_BUILD_TESTS AND NOT TARGET vantor_concurrency_tests)
  add_custom_target(vantor_concurrency_tests)
endif()
