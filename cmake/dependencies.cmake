# Every third-party library, found once. Modules link the imported targets.

find_package(PkgConfig REQUIRED)
if(VANTOR_FUZZ)
  include(${CMAKE_CURRENT_LIST_DIR}/llvm_dwarf.cmake)
endif()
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
#
# vantor_find_llvm() defines vantor_llvm, the one target everything that uses
# LLVM links: the components the modules call, from LLVM's static archives,
# with LLVM's headers (as system headers) and definitions. The shared
# library of LLVM carries all of LLVM and costs a loading process far more
# in relocations and start-up constructors than the code ever uses; from the
# archives, a program takes only the objects it refers to, and the shared
# library's version script keeps their symbols out of its dynamic table.
macro(vantor_find_llvm)
  if(NOT TARGET vantor_llvm)
    execute_process(COMMAND llvm-config-19 --cmakedir OUTPUT_VARIABLE llvm_cmake_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
    # Global, so that every folder resolves the archives' names.
    find_package(LLVM REQUIRED CONFIG PATHS ${llvm_cmake_dir} NO_DEFAULT_PATH GLOBAL)
    # Core for LLVMShutdown; the targets' Desc, Disassembler and Info for the
    # instruction analysis of AArch64, AArch32 and x86 images.
    set(vantor_llvm_components
      Object Demangle MC MCDisassembler
      AArch64Desc AArch64Disassembler AArch64Info ARMDesc ARMDisassembler ARMInfo X86Desc X86Disassembler X86Info
      TargetParser Support Core)
    llvm_map_components_to_libnames(vantor_llvm_archives ${vantor_llvm_components})
    # The Support archive names Z3 for an SMT solver that nothing here calls:
    # linking the 23 MB library anyway would make every process load it.
    get_target_property(llvm_support_interface LLVMSupport INTERFACE_LINK_LIBRARIES)
    list(FILTER llvm_support_interface EXCLUDE REGEX "z3")
    set_target_properties(LLVMSupport PROPERTIES INTERFACE_LINK_LIBRARIES "${llvm_support_interface}")
    add_library(vantor_llvm INTERFACE)
    target_link_libraries(vantor_llvm INTERFACE ${vantor_llvm_archives})
    target_include_directories(vantor_llvm SYSTEM INTERFACE ${LLVM_INCLUDE_DIRS})
    separate_arguments(llvm_definitions NATIVE_COMMAND "${LLVM_DEFINITIONS}")
    target_compile_definitions(vantor_llvm INTERFACE ${llvm_definitions})
    # LLVM's DWARF readers come apart: only the image reader's DWARF
    # reader links them (modules/elfdwarf), and nothing else may call them.
    # The fuzz flavour links its own instrumented build of them instead of
    # the archive; as object files on the programs' link lines, they are
    # always linked, and DataExtractor's definitions take the place of
    # libLLVMSupport.a's member, which is then never pulled in.
    add_library(vantor_llvm_dwarf_readers INTERFACE)
    if(VANTOR_FUZZ)
      vantor_add_llvm_dwarf_objects(vantor_llvm_dwarf)
      target_link_libraries(vantor_llvm_dwarf_readers INTERFACE vantor_llvm vantor_llvm_dwarf
                            $<TARGET_OBJECTS:vantor_llvm_dwarf>)
    else()
      llvm_map_components_to_libnames(vantor_llvm_dwarf_archives DebugInfoDWARF)
      target_link_libraries(vantor_llvm_dwarf_readers INTERFACE ${vantor_llvm_dwarf_archives} vantor_llvm)
    endif()
  endif()
endmacro()

macro(vantor_find_protobuf)
  if(NOT TARGET protobuf::libprotobuf)
    find_package(Protobuf REQUIRED)
  endif()
endmacro()

# vantor_protoc(<target> PROTOS <file>... [ROOT <dir>] [PYTHON_OUT] [LITE])
#
# Compiles .proto files, named relative to ROOT (default: the calling
# folder), into message classes in the build tree and adds them to <target>;
# their headers are included as "<path relative to ROOT>.pb.h". Nothing
# generated lands in the source tree. With PYTHON_OUT, protoc also writes
# Python modules; their folder (for PYTHONPATH) is stored in the variable
# <target>_PYTHON_PATH. With LITE (for files that say
# optimize_for = LITE_RUNTIME), <target> links the lite runtime instead of
# the full one.
function(vantor_protoc target)
  cmake_parse_arguments(arg "PYTHON_OUT;LITE" "ROOT" "PROTOS" ${ARGN})
  vantor_find_protobuf()
  if(NOT arg_ROOT)
    set(arg_ROOT ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(cpp_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_protos/cpp)
  set(python_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_protos/python)
  set(outputs)
  set(sources)
  set(inputs)
  foreach(proto IN LISTS arg_PROTOS)
    string(REGEX REPLACE "\\.proto$" "" stem ${proto})
    list(APPEND sources ${cpp_dir}/${stem}.pb.cc)
    list(APPEND outputs ${cpp_dir}/${stem}.pb.cc ${cpp_dir}/${stem}.pb.h)
    if(arg_PYTHON_OUT)
      list(APPEND outputs ${python_dir}/${stem}_pb2.py)
    endif()
    list(APPEND inputs ${arg_ROOT}/${proto})
  endforeach()
  set(python_option)
  if(arg_PYTHON_OUT)
    set(python_option --python_out=${python_dir})
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${cpp_dir} ${python_dir}
    COMMAND protobuf::protoc -I ${arg_ROOT} --cpp_out=${cpp_dir} ${python_option} ${arg_PROTOS}
    DEPENDS ${inputs} protobuf::protoc
    WORKING_DIRECTORY ${arg_ROOT}
    COMMENT "protoc: ${target}"
    VERBATIM)
  # Generated code is not ours to keep warning-free.
  set_source_files_properties(${sources} PROPERTIES COMPILE_OPTIONS "-w")
  target_sources(${target} PRIVATE ${sources})
  target_include_directories(${target} SYSTEM PUBLIC ${cpp_dir})
  if(arg_LITE)
    target_link_libraries(${target} PUBLIC protobuf::libprotobuf-lite)
  else()
    target_link_libraries(${target} PUBLIC protobuf::libprotobuf)
  endif()
  if(arg_PYTHON_OUT)
    set(${target}_PYTHON_PATH ${python_dir} PARENT_SCOPE)
  endif()
endfunction()
