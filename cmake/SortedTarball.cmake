# Run by CPack once it has made a tarball (CPACK_POST_BUILD_SCRIPTS), the
# program's (.tar.gz) and the source (.tar.xz): writes it again from the
# same staged tree with GNU tar, the entries in the order of their names,
# each dated at the release, owned by root, folders and programs 0755 and
# other files 0644. CPack's own archive lists the files in the order the
# filesystem gives them and keeps their dates and the umask's modes; this
# one is the same bytes from the same tree, whatever the filesystem, the
# day or the umask.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  cmake_path(GET package FILENAME name)
  if(name MATCHES "^(.*)\\.tar\\.gz$")
    set(compress gzip -9 -n)
  elseif(name MATCHES "^(.*)\\.tar\\.xz$")
    set(compress xz -9 --threads=1)
  else()
    message(FATAL_ERROR "not a tarball: ${name}")
  endif()
  set(top ${CMAKE_MATCH_1})
  execute_process(
    COMMAND tar --create --format=gnu --sort=name
            --mtime=@${CPACK_SQLIMPORT_RELEASE_EPOCH}
            --owner=0 --group=0 --numeric-owner --mode=u=rwX,go=rX
            -C ${CPACK_TOPLEVEL_DIRECTORY} ${top}
    COMMAND ${compress}
    OUTPUT_FILE ${package}
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
