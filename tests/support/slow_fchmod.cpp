// Preloaded into the helper by an ordering test: every fchmod() takes 300 ms longer, so that
// anything the helper does after a permission change visibly comes after it.
#include <dlfcn.h>
#include <sys/stat.h>
#include <time.h>

extern "C" int fchmod(int fd, mode_t mode) {
  using Fchmod = int (*)(int, mode_t);
  static const auto real = reinterpret_cast<Fchmod>(dlsym(RTLD_NEXT, "fchmod"));
  const timespec pause{0, 300'000'000};
  nanosleep(&pause, nullptr);
  return real(fd, mode);
}
