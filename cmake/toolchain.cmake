# Compiler settings shared by every target.

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

# ccache keyed on paths relative to the source root, so a clean clone in
# another folder still hits the cache.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(ccache_launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${ccache_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${ccache_launcher})
endif()

add_compile_options(-Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
# The fuzz flavour's clang warns about things g++ does not (and about
# libstdc++'s own deprecations); g++ builds hold the warnings at zero, the
# fuzz build is there for its findings, so its warnings never fail it.
if(VANTOR_WERROR AND NOT VANTOR_FUZZ)
  add_compile_options(-Werror)
endif()

# Log records and assertion locations name sources relative to the source
# root ("modules/core/src/..."), whatever folder the tree was cloned into.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
# ccache (CCACHE_BASEDIR) hands the compiler source paths relative to the
# build folder ("../../modules/..."): map that prefix away too. ccache leaves
# prefix maps out of its hash, so the definition puts the map into it.
file(RELATIVE_PATH source_from_build ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
string(REGEX REPLACE "/+$" "" source_from_build "${source_from_build}")
if(source_from_build)
  add_compile_options(-ffile-prefix-map=${source_from_build}/=)
  add_compile_definitions(VANTOR_SOURCE_PREFIX_MAP="${source_from_build}/")
endif()

# The sanitizer and fuzz builds compile each target's sources in batches of
# eight: a test object spends as much on the standard library, Boost and
# GoogleTest headers and their templates as on its own code, and a batch
# parses and generates those once. The release build compiles file by file.
if(VANTOR_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
endif()

# Metric formulas must be bit-exact with their written grouping.
add_compile_options(-ffp-contract=off)

# lld links the large sanitizer test programs several times faster than the
# default linker, which is most of a two-core build's link time.
find_program(VANTOR_LLD ld.lld)
if(VANTOR_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# The build-tree run path of the programs that load the shared library names
# the build folder. CMake's own -Wl,-rpath,<folder> is split by the compiler
# driver at the folder's commas, and the linker then fails on the rest of
# the path as an input file.
foreach(lang IN ITEMS C CXX)
  set(CMAKE_EXECUTABLE_RUNTIME_${lang}_FLAG "-Xlinker -rpath -Xlinker ")
  set(CMAKE_SHARED_LIBRARY_RUNTIME_${lang}_FLAG "-Xlinker -rpath -Xlinker ")
endforeach()

if(VANTOR_SANITIZERS)
  add_compile_options(-fsanitize=${VANTOR_SANITIZERS} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VANTOR_SANITIZERS})
endif()

# The fuzz flavour: every library is compiled once with libFuzzer's coverage
# hooks and both sanitizers; only the targets under fuzz/ link libFuzzer's
# main. Libraries found prebuilt are not instrumented, but for LLVM's DWARF
# readers: the flavour compiles its own (cmake/llvm_dwarf.cmake), with these
# options.
if(VANTOR_FUZZ)
  set(VANTOR_FUZZ_COMPILE_OPTIONS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
  add_compile_options(${VANTOR_FUZZ_COMPILE_OPTIONS})
  add_link_options(-fsanitize=address,undefined)
endif()
