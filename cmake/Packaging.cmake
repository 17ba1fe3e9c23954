# The Debian package is built by dpkg-buildpackage from debian/. The static
# build (SQLIMPORT_STATIC, `cmake --workflow --preset static`) is shipped as
# a tarball made here with CPack, sqlimport-VERSION-ARCH-linux-static.tar.gz,
# holding under one top directory bin/sqlimport, the manual page and, in
# share/doc/sqlimport/, the licence, a copyright file written for the
# tarball, the changelog, the example script, and linked/: the copyright
# files of every library linked into the program, as Debian ships them, and
# a note on where the source of each is. The same workflow makes the
# program's own source, sqlimport-VERSION.tar.xz, beside it.

# The placeholder is debian/control's Maintainer; the package build takes
# the same setting from the environment (debian/rules).
file(STRINGS ${PROJECT_SOURCE_DIR}/debian/control placeholder
     REGEX "^Maintainer: " LIMIT_COUNT 1)
string(REGEX REPLACE "^Maintainer: " "" placeholder "${placeholder}")
set(SQLIMPORT_MAINTAINER "${placeholder}"
    CACHE STRING "Maintainer (Name <address>) named in the changelog")
if(NOT SQLIMPORT_STATIC)
  return()
endif()

set(doc_dir ${CMAKE_CURRENT_BINARY_DIR}/package-doc)
configure_file(${PROJECT_SOURCE_DIR}/cmake/tarball-copyright.in
               ${doc_dir}/copyright @ONLY)
# The changelog, its placeholder's entries naming the maintainer set here.
file(READ ${SQLIMPORT_CHANGELOG} changelog)
string(REPLACE "\n -- ${placeholder}  " "\n -- ${SQLIMPORT_MAINTAINER}  "
               changelog "${changelog}")
file(WRITE ${doc_dir}/changelog.new "${changelog}")
configure_file(${doc_dir}/changelog.new ${doc_dir}/changelog COPYONLY)
add_custom_command(
  OUTPUT ${doc_dir}/changelog.gz
  COMMAND gzip -9 -n -f -k changelog
  DEPENDS ${doc_dir}/changelog
  WORKING_DIRECTORY ${doc_dir}
  VERBATIM)

# What the linker took, from its map, names the libraries.
set(link_map ${CMAKE_CURRENT_BINARY_DIR}/sqlimport.map)
target_link_options(sqlimport PRIVATE LINKER:-Map=${link_map})
add_custom_command(
  OUTPUT ${doc_dir}/linked/README
  COMMAND ${CMAKE_COMMAND} -DMAP=${link_map} -DOUT=${doc_dir}/linked
          -DBUILD_DIR=${PROJECT_BINARY_DIR} -DVERSION=${PROJECT_VERSION}
          -DMAINTAINER=${SQLIMPORT_MAINTAINER}
          -DTEMPLATE=${PROJECT_SOURCE_DIR}/cmake/linked-README.in
          -P ${PROJECT_SOURCE_DIR}/cmake/LinkedNotices.cmake
  DEPENDS sqlimport ${PROJECT_SOURCE_DIR}/cmake/LinkedNotices.cmake
          ${PROJECT_SOURCE_DIR}/cmake/linked-README.in
  VERBATIM)
add_custom_target(package_doc ALL
                  DEPENDS ${doc_dir}/changelog.gz ${doc_dir}/linked/README)

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${doc_dir}/copyright
              ${doc_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${doc_dir}/linked DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/examples/1.sql
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_PACKAGE_NAME sqlimport)
set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_FILE_NAME
    "sqlimport-${PROJECT_VERSION}-${CMAKE_SYSTEM_PROCESSOR}-linux-static")
set(CPACK_STRIP_FILES ON)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/SortedTarball.cmake)
# The source tarball (CPackSourceConfig.cmake, the static-source package
# preset): the release's files alone (cmake/SourceTree.cmake), copied at
# every build, so that what the tree holds besides never reaches it.
set(source_tree ${CMAKE_CURRENT_BINARY_DIR}/source-tree)
add_custom_target(
  source_tree ALL
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR} -DOUT=${source_tree}
          -P ${PROJECT_SOURCE_DIR}/cmake/SourceTree.cmake
  COMMENT "Copying the source release's files"
  VERBATIM)
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_SOURCE_GENERATOR TXZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME sqlimport-${PROJECT_VERSION})
set(CPACK_SOURCE_INSTALLED_DIRECTORIES "${source_tree};/")
# Everything copied there belongs in the tarball.
set(CPACK_SOURCE_IGNORE_FILES "^$")
set(CPACK_SQLIMPORT_RELEASE_EPOCH ${SQLIMPORT_RELEASE_EPOCH})
# The package_source target and `cpack --config CPackSourceConfig.cmake`
# build nothing first: before the first build copied the files, the
# tarball would hold none (cmake/SourceCheck.cmake stops it).
set(CPACK_SQLIMPORT_SOURCE_TREE ${source_tree})
set(CPACK_SQLIMPORT_BUILD_DIR ${PROJECT_BINARY_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/SourceCheck.cmake)
include(CPack)
