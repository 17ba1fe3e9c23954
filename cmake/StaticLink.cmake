# One executable that loads no shared library at all: the file to copy into
# a container image that has /bin/sh and a client but no package manager.
#
# sqlimport_link_static(TARGET) links TARGET statically, as a static PIE
# when the build is hardened (the program relocates itself at start, so its
# address is still random, and RELRO and immediate binding still apply), and
# takes utf8proc from its archive instead of the shared library. Everything
# else (C library, C++ runtime) comes from the toolchain's archives.

find_library(SQLIMPORT_UTF8PROC_ARCHIVE NAMES libutf8proc.a
             HINTS ${UTF8PROC_LIBRARY_DIRS})

# The utf8proc a target links follows the target's SQLIMPORT_STATIC_LINK
# property: the archive where it is set, the shared library everywhere else.
# The property is read on the executable being linked, so the core library
# stays one library for both kinds of program.
get_target_property(shared_utf8proc PkgConfig::UTF8PROC
                    INTERFACE_LINK_LIBRARIES)
set_property(TARGET PkgConfig::UTF8PROC PROPERTY INTERFACE_LINK_LIBRARIES
  "$<IF:$<BOOL:$<TARGET_PROPERTY:SQLIMPORT_STATIC_LINK>>,${SQLIMPORT_UTF8PROC_ARCHIVE},${shared_utf8proc}>")

function(sqlimport_link_static target)
  if(NOT SQLIMPORT_UTF8PROC_ARCHIVE)
    message(FATAL_ERROR
            "a static sqlimport needs libutf8proc.a (Debian: libutf8proc-dev)")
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
