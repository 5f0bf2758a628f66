#include "lists.h"

#include <algorithm>

#include "host/fs/files.h"
#include "list_file.h"

namespace launchctl {

std::vector<std::string> listsAt(const std::string& path) {
  if (!host::isDirectory(path.c_str())) return {path};
  const std::optional<std::vector<std::string>> names =
      host::listDirectory(host::openDirectory(path.c_str()));
  std::vector<std::string> lists;
  for (const std::string& name : names.value_or(std::vector<std::string>{})) {
    if (!name.ends_with(".plist") || name.starts_with('.')) continue;
    std::string list = path;
    list.append("/").append(name);
    lists.push_back(std::move(list));
  }
  std::sort(lists.begin(), lists.end());
  return lists;
}

std::optional<Job> jobAt(const std::string& path, bool& refused, const SayAbout& say) {
  const ListReading list = readList(path.c_str());
  refused = list.status != ListReading::Status::missing;
  if (list.status == ListReading::Status::dubious) say(path, kDubiousMessage);
  if (list.status == ListReading::Status::unreadable) {
    say(path, "not a property list that can be read (skipping)");
  }
  if (list.status != ListReading::Status::read) return std::nullopt;
  JobReading reading = readJob(list.dictionary);
  for (const std::string& w : reading.warnings) say(path, w);
  if (!reading.job) say(path, reading.refusal + " (skipping)");
  refused = !reading.job;
  return std::move(reading.job);
}

}  // namespace launchctl
