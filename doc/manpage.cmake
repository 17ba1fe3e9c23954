# cmake -DSCD=FILE -DPAGE=FILE -DEPOCH=SECONDS -P manpage.cmake
#
# Builds the manual page PAGE and PAGE.gz from the scdoc source SCD, dated
# EPOCH, when scdoc is there now: looked for at each build, not once at
# configure time, so that scdoc installed after the first configure is
# used by the next build. Without it the page is not built, with a warning.

cmake_minimum_required(VERSION 3.25)
find_program(SCDOC scdoc NO_CACHE)
if(NOT SCDOC)
  message(WARNING "scdoc not found: the manual page is not built "
                  "(install scdoc and build again)")
  file(REMOVE ${PAGE} ${PAGE}.gz)
  return()
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${EPOCH} ${SCDOC}
  INPUT_FILE ${SCD} OUTPUT_FILE ${PAGE} COMMAND_ERROR_IS_FATAL ANY)
# Debian installs manual pages compressed, and -n keeps the result the
# same from build to build.
execute_process(COMMAND gzip -9 -n -f -k ${PAGE} COMMAND_ERROR_IS_FATAL ANY)
