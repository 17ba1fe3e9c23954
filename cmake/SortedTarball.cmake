# Run by CPack once it has made the static tarball (CPACK_POST_BUILD_SCRIPTS):
# writes the tarball again from the same staged tree with GNU tar, the
# entries in the order of their names, each dated at the release, owned by
# root and writable by its owner alone. CPack's own archive lists the files
# in the order the filesystem gives them and keeps their dates and the
# umask's modes; this one is the same bytes from the same tree, whatever
# the filesystem, the day or the umask.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  cmake_path(GET package FILENAME name)
  string(REGEX REPLACE "\\.tar\\.gz$" "" top "${name}")
  execute_process(
    COMMAND tar --create --format=gnu --sort=name
            --mtime=@${CPACK_SQLIMPORT_RELEASE_EPOCH}
            --owner=0 --group=0 --numeric-owner --mode=go-w
            -C ${CPACK_TOPLEVEL_DIRECTORY} ${top}
    COMMAND gzip -9 -n
    OUTPUT_FILE ${package}
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
