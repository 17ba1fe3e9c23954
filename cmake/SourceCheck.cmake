# Read by CPack before it makes a package (CPACK_PROJECT_CONFIG_FILE). The
# source tarball packs the folder the build copies the release's files
# into (the source_tree target, cmake/SourceTree.cmake), which CPack does
# not build: before that, the tarball would hold no source. Only the
# source configuration installs directories.
if(DEFINED CPACK_INSTALLED_DIRECTORIES
   AND NOT EXISTS "${CPACK_SQLIMPORT_SOURCE_TREE}/MANIFEST")
  message(FATAL_ERROR
    "the release's files are not copied yet, so the source tarball would "
    "hold none: run `cmake --build ${CPACK_SQLIMPORT_BUILD_DIR}` first "
    "(`cmake --workflow --preset static` builds and packages both)")
endif()
