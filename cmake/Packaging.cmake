# Debian package of the program and its manual page: `cpack -G DEB` in the
# build directory writes sqlimport_VERSION_ARCH.deb. The static build
# (SQLIMPORT_STATIC, `cpack --preset static`) is shipped as a tarball
# instead: sqlimport-VERSION-ARCH-linux-static.tar.gz, holding bin/sqlimport,
# the manual page and the licence under one top directory.

set(SQLIMPORT_MAINTAINER "sqlimport maintainers <sqlimport@localhost>"
    CACHE STRING "Maintainer named in the Debian package")

# The licence, as the machine-readable copyright file Debian ships in
# /usr/share/doc/PACKAGE; LICENSE at the root stays the one source of it.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE licence_lines)
set(licence_holder "")
set(licence_body "")
foreach(line IN LISTS licence_lines)
  if(line MATCHES "^Copyright \\(c\\) (.*)$")
    set(licence_holder "${CMAKE_MATCH_1}")
  elseif(licence_holder)
    # Each line indented by one space, an empty one written " ."
    if(line STREQUAL "")
      set(line ".")
    endif()
    string(APPEND licence_body "\n ${line}")
  endif()
endforeach()
string(REGEX REPLACE "^\n \\.\n" "\n" licence_body "${licence_body}")
if(NOT licence_holder)
  message(FATAL_ERROR "LICENSE has no 'Copyright (c)' line")
endif()
set(doc_dir ${CMAKE_CURRENT_BINARY_DIR}/package-doc)
file(WRITE ${doc_dir}/copyright
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: sqlimport\n"
  "\n"
  "Files: *\n"
  "Copyright: ${licence_holder}\n"
  "License: Expat${licence_body}\n")

# Debian's changelog format; the version carries no Debian revision, so the
# file is changelog.gz (a native package's name for it).
configure_file(${PROJECT_SOURCE_DIR}/cmake/changelog.in ${doc_dir}/changelog
               @ONLY)
add_custom_command(
  OUTPUT ${doc_dir}/changelog.gz
  COMMAND gzip -9 -n -f -k changelog
  DEPENDS ${doc_dir}/changelog
  WORKING_DIRECTORY ${doc_dir}
  VERBATIM)
add_custom_target(package_doc ALL DEPENDS ${doc_dir}/changelog.gz)
install(FILES ${doc_dir}/copyright ${doc_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME sqlimport)
set(CPACK_PACKAGE_VENDOR "sqlimport")
set(CPACK_PACKAGE_CONTACT "${SQLIMPORT_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "load one SQL script into a MySQL or MariaDB database")
# Kept in lines of Debian's width; CPack indents them for the control file.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "sqlimport composes a command line for the mysql client, has /bin/sh run\n"
  "it with the script on the client's standard input and reports the outcome\n"
  "on standard output. It is meant for deploy scripts, cron jobs and\n"
  "terminals. The password reaches the client through a private in-memory\n"
  "option file, never on a command line.")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps works out the libraries the binary links (libc, libstdc++,
# utf8proc); the client is run by name, so it is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "default-mysql-client | mariadb-client | mysql-client")

if(SQLIMPORT_STATIC)
  # The Debian package carries the licence as its copyright file only (a
  # second copy is a lintian warning); the tarball carries LICENSE as well.
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  set(CPACK_GENERATOR TGZ)
  set(CPACK_PACKAGE_FILE_NAME
      "sqlimport-${PROJECT_VERSION}-${CMAKE_SYSTEM_PROCESSOR}-linux-static")
endif()

include(CPack)
