// Runs argv[1] with no arguments at all, not even a name.
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  char* none[] = {nullptr};
  execve(argv[1], none, environ);
  std::perror("execve");
  return 1;
}
