# cmake -DSOURCE=DIR -DOUT=DIR -P SourceTree.cmake
#
# Copies the source release's files from the tree SOURCE into OUT, which is
# made anew, and nothing else that lies in the tree (a build directory, a
# scratch script, a .my.cnf). In a git checkout they are the files git
# tracks, and a checkout whose tracked files differ from its last commit is
# refused, so that a source never differs unseen from the binary built
# beside it; elsewhere (an unpacked source tarball) they are the ones its
# MANIFEST lists. OUT/MANIFEST lists them, itself included, so that a tree
# unpacked from OUT gives the same files again. The source tarball and the
# Debian source package (scripts/source-package.sh) are both made from OUT.

cmake_minimum_required(VERSION 3.25)
find_program(GIT git)
if(GIT AND EXISTS ${SOURCE}/.git)
  execute_process(
    COMMAND ${GIT} -C ${SOURCE} -c core.quotePath=false status --porcelain
            --untracked-files=no
    OUTPUT_VARIABLE changed COMMAND_ERROR_IS_FATAL ANY)
  if(NOT changed STREQUAL "")
    message(FATAL_ERROR "the tree's tracked files differ from its last "
                        "commit; commit or stash them first:\n${changed}")
  endif()
  execute_process(COMMAND ${GIT} -C ${SOURCE} -c core.quotePath=true ls-files
                  OUTPUT_VARIABLE files COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE "\n$" "" files "${files}")
  string(REPLACE "\n" ";" files "${files}")
elseif(EXISTS ${SOURCE}/MANIFEST)
  file(STRINGS ${SOURCE}/MANIFEST files)
else()
  message(FATAL_ERROR "${SOURCE} is neither a git checkout nor an unpacked "
                      "source release (no MANIFEST): its files are not known")
endif()
list(APPEND files MANIFEST)
list(REMOVE_DUPLICATES files)
list(SORT files)
foreach(file IN LISTS files)
  # git quotes a name with unusual characters; such a name is not expected.
  if(file MATCHES "^\"" OR file MATCHES "^/" OR file MATCHES "(^|/)\\.\\.(/|$)")
    message(FATAL_ERROR "unexpected file name in the source: ${file}")
  endif()
endforeach()

file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
list(JOIN files "\n" manifest)
file(WRITE ${OUT}/MANIFEST "${manifest}\n")
list(REMOVE_ITEM files MANIFEST)
list(JOIN files "\n" copied)
file(WRITE ${OUT}.list "${copied}\n")
execute_process(
  COMMAND tar -C ${SOURCE} --verbatim-files-from -T ${OUT}.list -cf -
  COMMAND tar -C ${OUT} -xf -
  COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE ${OUT}.list)
