// quon-bench-in-cgroup DIR PROGRAM ARGS...: moves itself into the cgroup at DIR, then runs
// PROGRAM in its place, so that the helper starts where a front-end in that cgroup starts it.
#include <fcntl.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string procs = std::string(argv[1]) + "/cgroup.procs";
  const std::string pid = std::to_string(getpid()) + "\n";
  const int fd = open(procs.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) return 3;
  close(fd);
  execv(argv[2], argv + 2);
  return 127;
}
