# vantor_module(<name> [DEPS <targets>...] [PRIVATE_DEPS <targets>...] [TEST_DEPS <targets>...]
#               [EXCLUDE_SOURCES <paths under src/>...])
#
# One static library per module: every .cpp under src/ (recursively) but the
# excluded ones, which another target builds; public headers under include/.
# Tests are the .cpp files under tests/ in one program, vantor_<name>_tests,
# except files named *_concurrency_test.cpp:
# they form vantor_<name>_concurrency_tests, which the ThreadSanitizer build
# also runs.
function(vantor_module name)
  cmake_parse_arguments(arg "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;EXCLUDE_SOURCES" ${ARGN})
  set(target vantor_${name})
  string(REPLACE "-" "_" target ${target})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  foreach(excluded IN LISTS arg_EXCLUDE_SOURCES)
    list(REMOVE_ITEM sources ${dir}/src/${excluded})
  endforeach()
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${dir}/include PRIVATE ${dir}/src)
    target_link_libraries(${target} PUBLIC ${arg_DEPS} PRIVATE ${arg_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${dir}/include)
    target_link_libraries(${target} INTERFACE ${arg_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY VANTOR_LIBRARY_TARGETS ${target})

  if(NOT VANTOR_BUILD_TESTS)
    return()
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${dir}/tests/*.cpp)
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
