// quon-bench-read-list FILE [REPORT]: reads the list at FILE whole, as the commands read a
// list: the bytes parsed in the parse child, the dictionary handed back. Ends with 0 when the
// list was read. With REPORT, appends the parse child's peak resident set in KiB to it (the
// kernel's accounting of the one child this program waited for).
#include <sys/resource.h>

#include <cstdio>

#include "host/lists/plist_child.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  const host::WholeList list = host::readWholeList(argv[1]);
  if (list.status != host::WholeList::Status::read) return 1;
  if (argc == 3) {
    rusage child{};
    if (getrusage(RUSAGE_CHILDREN, &child) != 0) return 3;
    std::FILE* report = std::fopen(argv[2], "a");
    if (report == nullptr) return 3;
    const bool written = std::fprintf(report, "%ld\n", child.ru_maxrss) > 0;
    if (std::fclose(report) != 0 || !written) return 3;
  }
  return 0;
}
