# Writes a tarball with GNU tar, the entries in the order of their names,
# each dated at the release, owned by root, folders and programs 0755 and
# other files 0644: the same bytes from the same tree, whatever the
# filesystem, the day or the umask.
#
# Run by CPack once it has made a tarball (CPACK_POST_BUILD_SCRIPTS), the
# program's (.tar.gz) and the source (.tar.xz): writes it again from the
# same staged tree. CPack's own archive lists the files in the order the
# filesystem gives them and keeps their dates and the umask's modes.
#
# Run as a script, it writes one from the folder DIR/TOP:
#   cmake -DDIR=DIR -DTOP=TOP -DEPOCH=SECONDS -DOUT=FILE -P SortedTarball.cmake
# scripts/source-package.sh makes the source package's original tarball so,
# the same bytes as the source tarball CPack makes from the same files.

function(sorted_tarball dir top epoch package)
  if(package MATCHES "\\.tar\\.gz$")
    set(compress gzip -9 -n)
  elseif(package MATCHES "\\.tar\\.xz$")
    set(compress xz -9 --threads=1)
  else()
    message(FATAL_ERROR "not a tarball: ${package}")
  endif()
  execute_process(
    COMMAND tar --create --format=gnu --sort=name --mtime=@${epoch}
            --owner=0 --group=0 --numeric-owner --mode=u=rwX,go=rX
            -C ${dir} ${top}
    COMMAND ${compress}
    OUTPUT_FILE ${package}
    COMMAND_ERROR_IS_FATAL ANY)
endfunction()

if(DEFINED CPACK_PACKAGE_FILES)
  foreach(package IN LISTS CPACK_PACKAGE_FILES)
    cmake_path(GET package FILENAME name)
    string(REGEX REPLACE "\\.tar\\.[gx]z$" "" top "${name}")
    sorted_tarball(${CPACK_TOPLEVEL_DIRECTORY} ${top}
                   ${CPACK_SQLIMPORT_RELEASE_EPOCH} ${package})
  endforeach()
else()
  sorted_tarball(${DIR} ${TOP} ${EPOCH} ${OUT})
endif()
