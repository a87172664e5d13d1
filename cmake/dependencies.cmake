# Every third-party library, found once. Modules link the imported targets.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS filesystem system iostreams regex locale)
pkg_check_modules(TINYXML2 REQUIRED IMPORTED_TARGET tinyxml2)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
find_package(ZLIB REQUIRED)
find_package(LibLZMA REQUIRED)

# abseil's logging headers exist only in newer releases; the adapter that
# feeds abseil's log entries into ours is compiled only where they do.
include(CheckIncludeFileCXX)
find_package(absl CONFIG QUIET)
check_include_file_cxx(absl/log/log_sink_registry.h VANTOR_HAVE_ABSL_LOG)

if(VANTOR_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  # The tracepoint format tests compare our parser with the kernel tools' one.
  pkg_check_modules(TRACEEVENT REQUIRED IMPORTED_TARGET libtraceevent)
endif()
if(VANTOR_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

# LLVM and protobuf are heavy: only the modules that need them ask for them.
macro(vantor_find_llvm)
  if(NOT TARGET LLVM)
    execute_process(COMMAND llvm-config-19 --cmakedir OUTPUT_VARIABLE llvm_cmake_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
    find_package(LLVM REQUIRED CONFIG PATHS ${llvm_cmake_dir} NO_DEFAULT_PATH)
  endif()
endmacro()
