// The override store: for each label, whether `load -w` or `unload -w` last enabled or
// disabled the job. It beats the list's own "Disabled", as launchd's overrides do.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/base/plist_value.h"
#include "job.h"

namespace launchctl {

class Overrides {
 public:
  // The store's dictionary: label -> { Disabled = bool }; other entries are left out.
  [[nodiscard]] static Overrides fromDictionary(const host::PlistDictionary& store);

  [[nodiscard]] std::optional<bool> disabled(std::string_view label) const;
  void setDisabled(std::string_view label, bool disabled);
  // The store as an XML property list, labels in the order they were first recorded.
  [[nodiscard]] std::string xml() const;

 private:
  std::vector<std::pair<std::string, bool>> entries_;
};

// Whether `load` without -w or -F skips the job.
[[nodiscard]] bool isDisabled(const Overrides& overrides, const Job& job);

}  // namespace launchctl
