#include "list_file.h"

#include "host/lists/plist_child.h"

namespace launchctl {

bool isDubious(const host::FileOwnership& file) {
  return file.owner != 0 || (file.permissions & 022) != 0;
}

ListReading readList(const char* path) {
  host::WholeList whole = host::readWholeList(path);
  ListReading reading;
  reading.file = whole.file;
  using Whole = host::WholeList::Status;
  switch (whole.status) {
    case Whole::missing:
      reading.status = ListReading::Status::missing;
      return reading;
    case Whole::notRegular:
      reading.status = ListReading::Status::dubious;
      return reading;
    case Whole::unreadable:
      reading.status =
          isDubious(whole.file) ? ListReading::Status::dubious : ListReading::Status::unreadable;
      return reading;
    case Whole::read:
      break;
  }
  if (isDubious(whole.file)) {
    reading.status = ListReading::Status::dubious;
    return reading;
  }
  reading.status = ListReading::Status::read;
  reading.dictionary = std::move(whole.dictionary);
  return reading;
}

}  // namespace launchctl
