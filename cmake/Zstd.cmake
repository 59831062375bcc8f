# zstd, the compression of a release's compressed forms and patches. Defines the target
# tq_zstd.
#
# Natively it is the system's libzstd (Debian: libzstd-dev). A Windows cross build
# compiles zstd's lib/ sources into a static library, from Debian's source package of
# TQ_ZSTD_DEBIAN_VERSION fetched into the build tree at configure time with
# `apt-get source --download-only` (apt checks the .dsc against the archive's signed
# Sources index; scripts/deps.sh adds the deb-src entry it needs). Each file the .dsc
# lists is checked against its SHA-256 there, the upstream tarball is unpacked and
# Debian's patches are applied in the order of their series. -DTQ_ZSTD_SOURCE=DIR takes
# an unpacked zstd source tree instead. Nothing of zstd is kept in the repository.
set(TQ_ZSTD_DEBIAN_VERSION "1.5.4+dfsg2-5" CACHE STRING
    "Version of Debian's source package libzstd built for cross builds")
set(TQ_ZSTD_SOURCE "" CACHE PATH
    "An unpacked zstd source tree for cross builds (empty: Debian's source package)")

if(NOT CMAKE_CROSSCOMPILING)
  pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd>=1.5)
  add_library(tq_zstd INTERFACE)
  target_link_libraries(tq_zstd INTERFACE PkgConfig::ZSTD)
  return()
endif()

# The files of the .dsc's Checksums-Sha256 list as "DIGEST;NAME" pairs.
function(tq_dsc_checksums dsc out)
  file(STRINGS "${dsc}" lines)
  set(in_list FALSE)
  set(pairs "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^Checksums-Sha256:")
      set(in_list TRUE)
    elseif(in_list AND line MATCHES "^ ([0-9a-f]+) [0-9]+ ([^ ]+)$")
      list(APPEND pairs "${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
    elseif(in_list)
      break()
    endif()
  endforeach()
  set(${out} "${pairs}" PARENT_SCOPE)
endfunction()

function(tq_fetch_zstd_source out_dir)
  set(root "${CMAKE_BINARY_DIR}/zstd-source")
  string(REGEX REPLACE "-[^-]+$" "" upstream "${TQ_ZSTD_DEBIAN_VERSION}")
  string(REGEX REPLACE "\\+.*$" "" plain "${upstream}")
  set(tree "${root}/zstd-${plain}")
  set(dsc "${root}/libzstd_${TQ_ZSTD_DEBIAN_VERSION}.dsc")
  if(EXISTS "${tree}/.tq-patched")
    set(${out_dir} "${tree}" PARENT_SCOPE)
    return()
  endif()
  file(MAKE_DIRECTORY "${root}")
  if(NOT EXISTS "${dsc}")
    find_program(TQ_APT_GET apt-get)
    if(NOT TQ_APT_GET)
      message(FATAL_ERROR "The Windows build needs zstd's sources: apt-get (Debian) fetches "
                          "them, or pass -DTQ_ZSTD_SOURCE=DIR with an unpacked zstd tree.")
    endif()
    message(STATUS "Fetching Debian's source package libzstd ${TQ_ZSTD_DEBIAN_VERSION}")
    execute_process(
      COMMAND "${TQ_APT_GET}" source --download-only "libzstd=${TQ_ZSTD_DEBIAN_VERSION}"
      WORKING_DIRECTORY "${root}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0 OR NOT EXISTS "${dsc}")
      message(FATAL_ERROR "apt-get source libzstd=${TQ_ZSTD_DEBIAN_VERSION} failed (${rc}); "
                          "apt needs a deb-src entry for bookworm (scripts/deps.sh: "
                          "tq_enable_debian_sources):\n${out}")
    endif()
  endif()

  tq_dsc_checksums("${dsc}" pairs)
  list(LENGTH pairs count)
  if(count EQUAL 0)
    message(FATAL_ERROR "${dsc} lists no SHA-256 digests")
  endif()
  set(orig "")
  set(debian "")
  while(pairs)
    list(POP_FRONT pairs digest name)
    file(SHA256 "${root}/${name}" actual)
    if(NOT actual STREQUAL digest)
      file(REMOVE "${root}/${name}" "${dsc}")
      message(FATAL_ERROR "${name}: SHA-256 ${actual}, but the .dsc says ${digest}; removed")
    endif()
    if(name MATCHES "\\.orig\\.tar\\.[a-z]+$")
      set(orig "${root}/${name}")
    elseif(name MATCHES "\\.debian\\.tar\\.[a-z]+$")
      set(debian "${root}/${name}")
    endif()
  endwhile()
  if(NOT orig OR NOT debian)
    message(FATAL_ERROR "${dsc} names no upstream or Debian tarball")
  endif()

  file(REMOVE_RECURSE "${tree}" "${root}/debian")
  file(ARCHIVE_EXTRACT INPUT "${orig}" DESTINATION "${root}")
  file(ARCHIVE_EXTRACT INPUT "${debian}" DESTINATION "${root}")
  if(NOT EXISTS "${tree}/lib/zstd.h")
    message(FATAL_ERROR "${orig} did not unpack into ${tree}")
  endif()
  find_program(TQ_PATCH patch REQUIRED)
  file(STRINGS "${root}/debian/patches/series" series REGEX "^[^#]")
  foreach(patch IN LISTS series)
    execute_process(COMMAND "${TQ_PATCH}" -p1 -s -i "${root}/debian/patches/${patch}"
                    WORKING_DIRECTORY "${tree}" RESULT_VARIABLE rc OUTPUT_VARIABLE out
                    ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "Debian's patch ${patch} does not apply:\n${out}")
    endif()
  endforeach()
  file(TOUCH "${tree}/.tq-patched")
  set(${out_dir} "${tree}" PARENT_SCOPE)
endfunction()

if(TQ_ZSTD_SOURCE)
  set(tq_zstd_tree "${TQ_ZSTD_SOURCE}")
else()
  tq_fetch_zstd_source(tq_zstd_tree)
endif()
if(NOT EXISTS "${tq_zstd_tree}/lib/zstd.h")
  message(FATAL_ERROR "${tq_zstd_tree}/lib/zstd.h not found (TQ_ZSTD_SOURCE=${TQ_ZSTD_SOURCE})")
endif()

enable_language(C)
# The library alone: its compressor (multi-threaded), its decompressor and what they
# share; no legacy formats, no dictionary builder, no assembly (zstd uses it only on
# Linux and macOS).
file(GLOB tq_zstd_sources "${tq_zstd_tree}/lib/common/*.c" "${tq_zstd_tree}/lib/compress/*.c"
     "${tq_zstd_tree}/lib/decompress/*.c")
add_library(tq_zstd STATIC ${tq_zstd_sources})
target_include_directories(tq_zstd SYSTEM PUBLIC "${tq_zstd_tree}/lib")
target_compile_definitions(tq_zstd PRIVATE ZSTD_MULTITHREAD ZSTD_LEGACY_SUPPORT=0
                                           ZSTD_DISABLE_ASM XXH_NAMESPACE=ZSTD_)
# zstd's code is not ours to warn about.
target_compile_options(tq_zstd PRIVATE -w)
