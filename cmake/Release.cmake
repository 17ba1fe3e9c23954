# The release this tree builds is the top entry of debian/changelog: its
# version, less the Debian revision, is the project's, and its date is the
# date of whatever the build writes that carries one (the manual page's,
# the tarball's files), unless SOURCE_DATE_EPOCH gives another, as
# dpkg-buildpackage and reproducible builds do. Sets SQLIMPORT_VERSION (the release number) and
# SQLIMPORT_RELEASE_EPOCH (seconds since 1970, UTC); read before project(),
# which takes the version.

set(SQLIMPORT_CHANGELOG ${CMAKE_CURRENT_LIST_DIR}/../debian/changelog)
cmake_path(NORMAL_PATH SQLIMPORT_CHANGELOG)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${SQLIMPORT_CHANGELOG})

find_program(DPKG_PARSECHANGELOG dpkg-parsechangelog REQUIRED)
foreach(field Version Timestamp)
  execute_process(
    COMMAND ${DPKG_PARSECHANGELOG} -l ${SQLIMPORT_CHANGELOG} -S ${field}
    OUTPUT_VARIABLE changelog_${field} OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
# The package's version is the release's and a Debian revision (1.1.0-1),
# to which a site's own build (`dch --local +site`) adds a suffix
# (1.1.0-1+site1): the program's version is the release's.
if(NOT changelog_Version MATCHES "^([0-9]+(\\.[0-9]+)*)(-[0-9A-Za-z.+~]+)?$")
  message(FATAL_ERROR "debian/changelog: the top entry's version "
                      "'${changelog_Version}' is not a release number")
endif()
set(SQLIMPORT_VERSION ${CMAKE_MATCH_1})

if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(SQLIMPORT_RELEASE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  set(SQLIMPORT_RELEASE_EPOCH ${changelog_Timestamp})
endif()
if(NOT SQLIMPORT_RELEASE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "no release date: '${SQLIMPORT_RELEASE_EPOCH}'")
endif()
