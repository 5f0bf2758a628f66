// The command line of quon-keychain: a verb and its options, as the platform's keychain command
// takes them, and the help that describes them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace keychain_tool {

struct Options {
  bool showData = false;                // -d
  bool json = false;                    // --json
  bool secretOnly = false;              // -w
  bool update = false;                  // -U
  bool allowEmpty = false;              // --allow-empty
  std::optional<std::string> service;   // -s
  std::optional<std::string> account;   // -a
  std::optional<std::string> label;     // -l
  std::optional<std::string> keychain;  // -k, --keychain
  std::optional<std::string> key;       // --key
};

struct Verb {
  std::string_view name;
  std::string_view options;   // the ids of the options it takes (see kOptionSpecs)
  std::string_view required;  // ... and of those it needs
  std::string_view synopsis;  // what follows its name in the usage
  std::string_view help;      // what it does, and its options
  int (*run)(const Options&);
};

enum class Action { run, help, version, wrong };

struct CommandLine {
  Action action = Action::wrong;
  const Verb* verb = nullptr;  // the verb to run or describe; none: the whole tool
  Options options;
  std::string problem;  // what was wrong
};

[[nodiscard]] CommandLine parseCommandLine(int argc, char** argv);

// The usage of the whole tool, or with a verb its own usage and help.
[[nodiscard]] std::string usageText();
[[nodiscard]] std::string helpText(const Verb* verb);

}  // namespace keychain_tool
