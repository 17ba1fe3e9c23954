#include "shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

CapturePipe OpenCapturePipe() {
  CapturePipe pipe;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    pipe.error = errno;
    return pipe;
  }
  pipe.reader.fd = ends[0];
  pipe.writer.fd = ends[1];
  return pipe;
}
