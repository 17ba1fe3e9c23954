# Debian package of the program and its manual page: `cpack -G DEB` in the
# build directory writes sqlimport_VERSION_ARCH.deb.

set(SQLIMPORT_MAINTAINER "sqlimport maintainers <sqlimport@localhost>"
    CACHE STRING "Maintainer named in the Debian package")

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

include(CPack)
