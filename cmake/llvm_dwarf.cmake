# The fuzz flavour's own build of LLVM's DWARF readers. The installed
# libLLVMDebugInfoDWARF.a is compiled without libFuzzer's coverage hooks, the
# sanitizers and LLVM's assertions, so a fuzzer learns nothing of what an
# input does inside the readers, and the checks that hostile input slips past
# in a release build (the assertions) are not there to stop it. The fuzz
# flavour compiles lib/DebugInfo/DWARF/*.cpp and lib/Support/DataExtractor.cpp
# of the installed release with all of them, and links the objects in place
# of the archive.
#
# The sources come from the Debian source package of the installed
# llvm-19-dev, with the Debian patches that change them; apt finds it through
# the deb-src entries that scripts/install-deps.sh adds. Only the compiled
# files are kept, unpacked, in VANTOR_LLVM_SOURCE_CACHE (by default the
# user's cache folder), where every build tree and clone on the machine finds
# them: only the first configure fetches the package.

set(vantor_llvm_source_package llvm-toolchain-19)
set(vantor_llvm_compiled_files_regex "^llvm/lib/DebugInfo/DWARF/[^/]+\\.cpp$|^llvm/lib/Support/DataExtractor\\.cpp$")

if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(vantor_default_source_cache "$ENV{XDG_CACHE_HOME}/vantor")
else()
  set(vantor_default_source_cache "$ENV{HOME}/.cache/vantor")
endif()
set(VANTOR_LLVM_SOURCE_CACHE "${vantor_default_source_cache}" CACHE PATH
    "Folder that keeps the LLVM sources the fuzz build compiles, fetched once from the Debian source package")

# vantor_llvm_source_tree(<variable>)
#
# Sets <variable> to the folder holding llvm/lib/... of the installed
# release's source package, fetching and unpacking it on first use.
function(vantor_llvm_source_tree variable)
  execute_process(COMMAND dpkg-query -W -f=\${Version} llvm-19-dev
                  OUTPUT_VARIABLE version RESULT_VARIABLE failed ERROR_QUIET)
  if(failed OR version STREQUAL "")
    message(FATAL_ERROR "the fuzz build compiles LLVM's DWARF readers from the source package of the installed "
                        "llvm-19-dev, and dpkg does not know that package")
  endif()
  # Named as Debian names the package's files: without the epoch.
  string(REGEX REPLACE "^[0-9]+:" "" file_version "${version}")
  set(tree "${VANTOR_LLVM_SOURCE_CACHE}/${vantor_llvm_source_package}_${file_version}")
  set(${variable} "${tree}" PARENT_SCOPE)
  if(EXISTS "${tree}/.complete")
    return()
  endif()

  # Builds of other worktrees may configure at the same time.
  file(MAKE_DIRECTORY "${VANTOR_LLVM_SOURCE_CACHE}")
  file(LOCK "${VANTOR_LLVM_SOURCE_CACHE}/${vantor_llvm_source_package}.lock" GUARD FUNCTION TIMEOUT 1800)
  if(EXISTS "${tree}/.complete")
    return()
  endif()

  set(work "${VANTOR_LLVM_SOURCE_CACHE}/${vantor_llvm_source_package}.fetch")
  file(REMOVE_RECURSE "${work}" "${tree}")
  file(MAKE_DIRECTORY "${work}")
  message(STATUS "Fetching the sources of LLVM's DWARF readers: ${vantor_llvm_source_package}=${version}")
  execute_process(COMMAND apt-get source --download-only "${vantor_llvm_source_package}=${version}"
                  WORKING_DIRECTORY "${work}" RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE errors)
  file(GLOB upstream "${work}/*.orig.tar.*")
  file(GLOB packaging "${work}/*.debian.tar.*")
  if(failed OR NOT upstream OR NOT packaging)
    message(FATAL_ERROR "cannot fetch the source package ${vantor_llvm_source_package}=${version}; apt needs deb-src "
                        "entries for it, which scripts/install-deps.sh adds:\n${errors}")
  endif()

  # Debian's patches in the order of their series; those that change a
  # compiled file are applied, with every file they name unpacked too.
  file(ARCHIVE_EXTRACT INPUT "${packaging}" DESTINATION "${work}" PATTERNS "debian/patches/*")
  set(patches)
  set(patterns "*/llvm/lib/DebugInfo/DWARF/*.cpp" "*/llvm/lib/Support/DataExtractor.cpp")
  if(EXISTS "${work}/debian/patches/series")
    file(STRINGS "${work}/debian/patches/series" series REGEX "^[^#]")
    foreach(line IN LISTS series)
      string(REGEX REPLACE "[ \t].*" "" patch "${line}")
      if(patch STREQUAL "" OR NOT EXISTS "${work}/debian/patches/${patch}")
        continue()
      endif()
      file(STRINGS "${work}/debian/patches/${patch}" targets REGEX "^\\+\\+\\+ ")
      set(named)
      set(changes_compiled_file FALSE)
      foreach(target IN LISTS targets)
        # "+++ <top folder>/<path>[<tab><date>]", applied with -p1.
        string(REGEX REPLACE "^\\+\\+\\+ [^/]*/([^\t ]+).*$" "\\1" path "${target}")
        list(APPEND named "*/${path}")
        if(path MATCHES "${vantor_llvm_compiled_files_regex}")
          set(changes_compiled_file TRUE)
        endif()
      endforeach()
      if(changes_compiled_file)
        list(APPEND patches "${work}/debian/patches/${patch}")
        list(APPEND patterns ${named})
      endif()
    endforeach()
  endif()

  # The upstream tarball holds one folder, the whole of LLVM's tree.
  file(ARCHIVE_EXTRACT INPUT "${upstream}" DESTINATION "${work}/upstream" PATTERNS ${patterns})
  file(GLOB top "${work}/upstream/*")
  list(LENGTH top folders)
  if(NOT folders EQUAL 1 OR NOT EXISTS "${top}/llvm/lib/Support/DataExtractor.cpp")
    message(FATAL_ERROR "${upstream} does not hold llvm/lib/Support/DataExtractor.cpp in one top folder")
  endif()
  foreach(patch IN LISTS patches)
    execute_process(COMMAND patch -p1 --batch --silent -i "${patch}" WORKING_DIRECTORY "${top}"
                    RESULT_VARIABLE failed OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(failed)
      message(FATAL_ERROR "Debian's patch ${patch} does not apply to the unpacked files:\n${output}")
    endif()
  endforeach()
  list(LENGTH patches patch_count)
  file(WRITE "${top}/.complete" "${vantor_llvm_source_package}=${version}, ${patch_count} Debian patches applied\n")
  file(RENAME "${top}" "${tree}")
  file(REMOVE_RECURSE "${work}")
endfunction()

# vantor_add_llvm_dwarf_objects(<target>)
#
# The OBJECT library <target>: the DWARF readers and LLVM's DataExtractor,
# compiled as LLVM compiles them (C++17, LLVM's definitions, no exceptions,
# none of this project's warnings) with the fuzz flavour's instrumentation,
# and without NDEBUG. LLVM_ENABLE_ABI_BREAKING_CHECKS stays as abi-breaking.h
# fixes it (0), so Error, Expected and DenseMap keep the installed archives'
# layouts.
#
# LLVM's headers poison a BumpPtrAllocator's slabs for AddressSanitizer and
# unpoison each allocation, but only in code compiled with it. The linker
# keeps one copy of each inline function for the whole program, so the
# uninstrumented archives' code may call an instrumented StartNewSlab that
# poisons a slab, then hand out pieces of it with its own inlined Allocate,
# which does not unpoison them: the next memcpy into such a piece is
# reported. The objects therefore carry default AddressSanitizer options
# that turn manual poisoning off in every program that links them (heap
# redzones and the rest stay).
function(vantor_add_llvm_dwarf_objects target)
  vantor_llvm_source_tree(tree)
  file(GLOB sources "${tree}/llvm/lib/DebugInfo/DWARF/*.cpp")
  list(APPEND sources "${tree}/llvm/lib/Support/DataExtractor.cpp")
  set(options_source "${CMAKE_BINARY_DIR}/generated/llvm_dwarf_sanitizer_options.cpp")
  file(CONFIGURE OUTPUT "${options_source}" @ONLY CONTENT [[
// Generated by cmake/llvm_dwarf.cmake, which says why.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options()
{
    return "allow_user_poisoning=0";
}
]])
  add_library(${target} OBJECT ${sources} "${options_source}")
  separate_arguments(definitions NATIVE_COMMAND "${LLVM_DEFINITIONS}")
  list(TRANSFORM definitions REPLACE "^-D" "")
  # The target's options replace the folders' ones (this project's warnings
  # and floating-point contraction). LLVM's files share file-local names
  # (isSentinel, resolveReferencedType), so they are compiled one by one.
  set_target_properties(${target} PROPERTIES
    CXX_STANDARD 17
    CXX_EXTENSIONS OFF
    UNITY_BUILD OFF
    COMPILE_DEFINITIONS "${definitions}"
    COMPILE_OPTIONS
      "${VANTOR_FUZZ_COMPILE_OPTIONS};-fno-exceptions;-funwind-tables;-fsanitize-ignorelist=${CMAKE_CURRENT_FUNCTION_LIST_DIR}/llvm_dwarf_ignorelist.txt")
  target_include_directories(${target} SYSTEM PRIVATE ${LLVM_INCLUDE_DIRS})
endfunction()
