# One executable that loads no shared library at all: the file to copy into
# a container image that has /bin/sh and a client but no package manager.
#
# sqlimport_link_static(TARGET) links TARGET statically, as a static PIE
# when the build is hardened (the program relocates itself at start, so its
# address is still random, and RELRO and immediate binding still apply), and
# takes the libraries below from their archives instead of the shared
# libraries. Everything else (C library, C++ runtime) comes from the
# toolchain's archives.

# sqlimport_archive_when_static(TARGET ARCHIVE PACKAGE [PROPERTY]): the
# library the imported TARGET stands for follows the SQLIMPORT_STATIC_LINK
# property of the program being linked (or PROPERTY too, when given): the
# archive ARCHIVE (a file name, looked for beside the shared library) where
# it is set, the shared library everywhere else. The property is read on
# the executable, so the core library stays one library for every kind of
# program. PACKAGE is the Debian package that ships the archive, for the
# message when it is missing.
set(SQLIMPORT_MISSING_ARCHIVES "")
function(sqlimport_archive_when_static target archive package)
  set(when "$<BOOL:$<TARGET_PROPERTY:SQLIMPORT_STATIC_LINK>>")
  if(ARGC GREATER 3)
    set(when "$<OR:${when},$<BOOL:$<TARGET_PROPERTY:${ARGV3}>>>")
  endif()
  get_target_property(shared ${target} INTERFACE_LINK_LIBRARIES)
  list(LENGTH shared count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "${target} links ${shared}: expected one library")
  endif()
  cmake_path(GET shared PARENT_PATH directory)
  string(MAKE_C_IDENTIFIER "SQLIMPORT_ARCHIVE_${archive}" variable)
  find_library(${variable} NAMES ${archive} HINTS ${directory} NO_CACHE)
  if(NOT ${variable})
    set(SQLIMPORT_MISSING_ARCHIVES
        "${SQLIMPORT_MISSING_ARCHIVES} ${archive} (Debian: ${package})"
        PARENT_SCOPE)
    set(${variable} ${archive})
  endif()
  set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES
    "$<IF:${when},${${variable}},${shared}>")
endfunction()

sqlimport_archive_when_static(PkgConfig::UTF8PROC libutf8proc.a libutf8proc-dev)
# The decompression libraries also where the program links its C++ runtime
# in (SQLIMPORT_STATIC_DECODERS, set by demo/source/CMakeLists.txt): loaded
# at every start, they would cost a plain script's start what they never
# do for it.
sqlimport_archive_when_static(PkgConfig::ZLIB libz.a zlib1g-dev
                              SQLIMPORT_STATIC_DECODERS)
sqlimport_archive_when_static(PkgConfig::ZSTD libzstd.a libzstd-dev
                              SQLIMPORT_STATIC_DECODERS)
sqlimport_archive_when_static(PkgConfig::LZMA liblzma.a liblzma-dev
                              SQLIMPORT_STATIC_DECODERS)
sqlimport_archive_when_static(Sqlimport::BZip2 libbz2.a libbz2-dev
                              SQLIMPORT_STATIC_DECODERS)
# Whether a static twin of the program can be linked (the tests link one).
if(SQLIMPORT_MISSING_ARCHIVES STREQUAL "")
  set(SQLIMPORT_STATIC_POSSIBLE ON)
else()
  set(SQLIMPORT_STATIC_POSSIBLE OFF)
endif()

function(sqlimport_link_static target)
  if(NOT SQLIMPORT_STATIC_POSSIBLE)
    message(FATAL_ERROR "a static sqlimport needs the archives "
                        "${SQLIMPORT_MISSING_ARCHIVES}")
  endif()
  set_target_properties(${target} PROPERTIES SQLIMPORT_STATIC_LINK ON)
  if(SQLIMPORT_HARDENING)
    set(kind -static-pie)
  else()
    set(kind -static)
  endif()
  # Among the libraries, so that it comes after the -pie CMake adds for a
  # position-independent executable: the compiler driver takes the last.
  target_link_libraries(${target} PRIVATE ${kind})
endfunction()
