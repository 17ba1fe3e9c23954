# cmake -DMAP=FILE -DOUT=DIR -DBUILD_DIR=DIR -DVERSION=V -DMAINTAINER=M
#       -DTEMPLATE=FILE -P LinkedNotices.cmake
#
# Names what the linker put into the static program, from the files its
# map (MAP) says it loaded. Every file outside the build (BUILD_DIR) must
# belong to a Debian package; for each source package among their owners
# DIR/SOURCE/copyright is the copyright file that package ships, and
# DIR/common-licenses/ holds the licences those files point to in
# /usr/share/common-licenses. DIR/README is TEMPLATE with @LIBRARIES@ (a
# line per source package: its name, version and the files taken from it),
# @VERSION@ and @OFFER@: the written offer of the sources by MAINTAINER,
# left out where that is the placeholder (an address in .invalid), which
# no one can ask.

cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${OUT})
file(STRINGS ${MAP} loads REGEX "^LOAD ")
set(sources "")
foreach(line IN LISTS loads)
  string(REGEX REPLACE "^LOAD " "" path "${line}")
  # A relative path is one of the program's own objects.
  if(NOT IS_ABSOLUTE "${path}")
    continue()
  endif()
  file(REAL_PATH "${path}" path)
  cmake_path(IS_PREFIX BUILD_DIR "${path}" NORMALIZE own)
  if(own)
    continue()
  endif()
  execute_process(COMMAND dpkg-query -S "${path}" OUTPUT_VARIABLE owner
                  RESULT_VARIABLE failed ERROR_QUIET)
  if(failed OR NOT owner MATCHES "^([^ ,]+): /")
    message(FATAL_ERROR "${path} is linked into the program, but no Debian "
                        "package owns it, so its licence is not known")
  endif()
  set(package ${CMAKE_MATCH_1})
  execute_process(
    COMMAND dpkg-query -W -f "\${source:Package};\${source:Version}" ${package}
    OUTPUT_VARIABLE source COMMAND_ERROR_IS_FATAL ANY)
  list(GET source 0 name)
  if(NOT name IN_LIST sources)
    list(APPEND sources ${name})
    list(GET source 1 version_${name})
    string(REGEX REPLACE ":.*" "" package_${name} ${package})
    set(files_${name} "")
  endif()
  cmake_path(GET path FILENAME file)
  list(APPEND files_${name} ${file})
endforeach()

list(SORT sources)
set(LIBRARIES "")
set(licences "")
foreach(name IN LISTS sources)
  set(copyright /usr/share/doc/${package_${name}}/copyright)
  if(NOT EXISTS ${copyright})
    message(FATAL_ERROR "${package_${name}} ships no ${copyright}")
  endif()
  configure_file(${copyright} ${OUT}/${name}/copyright COPYONLY)
  file(READ ${copyright} text)
  string(REGEX MATCHALL "/usr/share/common-licenses/[A-Za-z0-9+_-]+(\\.[0-9]+)*"
               named "${text}")
  list(APPEND licences ${named})
  list(REMOVE_DUPLICATES files_${name})
  list(JOIN files_${name} ", " files)
  string(APPEND LIBRARIES "  ${name} ${version_${name}}: ${files}\n")
endforeach()
list(REMOVE_DUPLICATES licences)
foreach(licence IN LISTS licences)
  cmake_path(GET licence FILENAME licence_name)
  configure_file(${licence} ${OUT}/common-licenses/${licence_name} COPYONLY)
endforeach()
if(MAINTAINER MATCHES "\\.invalid>?$")
  set(OFFER "")
else()
  set(OFFER "Whoever made this tarball,

  ${MAINTAINER}

gives these sources to anyone who has the tarball, on request, for three
years from its release, for no more than the cost of sending them.

")
endif()
configure_file(${TEMPLATE} ${OUT}/README @ONLY)
