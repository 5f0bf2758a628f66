#include "overrides.h"

#include <algorithm>

namespace launchctl {
namespace {

constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\">\n<dict>\n";
constexpr std::string_view kFooter = "</dict>\n</plist>\n";

std::optional<bool> disabledIn(const host::PlistValue& entry) {
  const auto* dict = std::get_if<host::PlistDictionary>(&entry.value);
  if (dict == nullptr) return std::nullopt;
  for (const auto& [key, value] : *dict) {
    if (key != "Disabled") continue;
    if (const bool* b = std::get_if<bool>(&value.value)) return *b;
  }
  return std::nullopt;
}

// XML 1.0 cannot hold most control characters at all: such a label is never recorded.
bool storable(std::string_view label) {
  return std::none_of(label.begin(), label.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

std::string xmlText(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

Overrides Overrides::fromDictionary(const host::PlistDictionary& store) {
  Overrides overrides;
  for (const auto& [label, entry] : store) {
    if (const std::optional<bool> d = disabledIn(entry)) overrides.setDisabled(label, *d);
  }
  return overrides;
}

std::optional<bool> Overrides::disabled(std::string_view label) const {
  for (const auto& [l, d] : entries_) {
    if (l == label) return d;
  }
  return std::nullopt;
}

void Overrides::setDisabled(std::string_view label, bool disabled) {
  if (!storable(label)) return;
  for (auto& [l, d] : entries_) {
    if (l == label) {
      d = disabled;
      return;
    }
  }
  entries_.emplace_back(label, disabled);
}

std::string Overrides::xml() const {
  std::string out(kHeader);
  for (const auto& [label, disabled] : entries_) {
    out += "\t<key>" + xmlText(label) + "</key>\n\t<dict>\n\t\t<key>Disabled</key>\n\t\t";
    out += disabled ? "<true/>" : "<false/>";
    out += "\n\t</dict>\n";
  }
  return out.append(kFooter);
}

bool isDisabled(const Overrides& overrides, const Job& job) {
  return overrides.disabled(job.label).value_or(job.disabled.value_or(false));
}

}  // namespace launchctl
