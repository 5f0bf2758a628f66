/*
 * Turns the arguments of quon-keychain into a CommandLine and writes its usage and help texts, all
 * driven by two tables. kOptionSpecs gives each option a one-letter id, and each entry of kVerbs
 * lists the ids it accepts and those it requires. parseCommandLine picks the verb, then
 * parseOptions checks the remaining arguments against that verb and fills in the options. Mistakes
 * are not printed here but come back as text in problem. No verb is run here either: the caller
 * gets a pointer to its table entry.
 */
#include "command_line.h"

#include "text.h"
#include "verbs.h"

namespace keychain_tool {
namespace {

// The id ties an option to the rest of the file: verbs list it, and setFlag or valueOf maps it to
// a field of Options.
struct OptionSpec {
  char id;
  std::string_view shortName;  // "-d", or empty
  std::string_view longName;   // "--json", or empty
  bool takesValue;
};
constexpr OptionSpec kOptionSpecs[] = {
    {'d', "-d", "", false},
    {'j', "", "--json", false},
    {'w', "-w", "", false},
    {'U', "-U", "", false},
    {'e', "", "--allow-empty", false},
    {'s', "-s", "", true},
    {'a', "-a", "", true},
    {'l', "-l", "", true},
    {'k', "-k", "--keychain", true},
    {'K', "", "--key", true},
    {'h', "-h", "--help", false},
};

// Added by helpText for verbs that accept 'k', so the verbs that read share one description of
// these two options.
constexpr std::string_view kReadOnlyHelp =
    "  -k, --keychain STORE  read STORE instead of /Library/Keychains/System.keychain (a\n"
    "                        backup, a chroot's): read-only, as it lies, its journal never\n"
    "                        rolled back into it\n"
    "  --key KEYFILE         the key that opens it (default /var/db/SystemKey)\n";

// The second string of an entry holds the accepted ids and the third the required ones. Ids are
// case-sensitive: 'k' is --keychain and 'K' is --key. The verbs that add and delete list neither,
// so parseOptions refuses both options for them. A line break inside a synopsis marks where
// usageLine starts an indented line.
constexpr Verb kVerbs[] = {
    {"dump-keychain", "djkKh", "", "[-d] [--json] [-k STORE] [--key KEYFILE]",
     "Shows every item in the order the items were made.\n\n"
     "  -d                    show each item's data, in hexadecimal and quoted\n"
     "  --json                one JSON array of the items instead of text\n",
     dumpKeychain},
    {"add-generic-password", "salUeh", "sa",
     "-s SERVICE -a ACCOUNT [-l LABEL] [-U]\n[--allow-empty]",
     "Adds a generic password. Its secret is read from standard input, byte for byte to its\n"
     "end; on a terminal it is asked for twice, without echo.\n\n"
     "  -s SERVICE            the item's service\n"
     "  -a ACCOUNT            its account\n"
     "  -l LABEL              its label (default: the service)\n"
     "  -U                    replace the data of the item of that service and account,\n"
     "                        keeping its access; without one, add it\n"
     "  --allow-empty         store an empty secret instead of refusing it\n",
     addGenericPassword},
    {"find-generic-password", "sawjkKh", "s",
     "-s SERVICE [-a ACCOUNT] [-w | --json]\n[-k STORE] [--key KEYFILE]",
     "Shows the first generic password made of the service (and of the account).\n\n"
     "  -s SERVICE            its service\n"
     "  -a ACCOUNT            its account; an empty one matches any\n"
     "  -w                    write only its data; bytes a terminal would act on show as\n"
     "                        \\xNN when standard output is one\n"
     "  --json                the item as one JSON object, as dump-keychain shows it\n",
     findGenericPassword},
    {"delete-generic-password", "sah", "s", "-s SERVICE [-a ACCOUNT]",
     "Deletes the item that find-generic-password would show, and names it.\n\n"
     "  -s SERVICE            its service\n"
     "  -a ACCOUNT            its account; an empty one matches any\n",
     deleteGenericPassword},
};

const OptionSpec* optionNamed(std::string_view arg) {
  for (const OptionSpec& o : kOptionSpecs) {
    if (arg == o.shortName || arg == o.longName) return &o;
  }
  return nullptr;
}

// An id without a line here changes nothing, which is what 'h' relies on: parseOptions has already
// turned it into an action.
void setFlag(char id, Options& o) {
  if (id == 'd') o.showData = true;
  if (id == 'j') o.json = true;
  if (id == 'w') o.secretOnly = true;
  if (id == 'U') o.update = true;
  if (id == 'e') o.allowEmpty = true;
}

// Called only for ids whose entry takes a value. 'K' has no case of its own and lands in the
// default, so a new option with a value needs its own case or it would overwrite the key path.
std::optional<std::string>& valueOf(char id, Options& o) {
  switch (id) {
    case 's':
      return o.service;
    case 'a':
      return o.account;
    case 'l':
      return o.label;
    case 'k':
      return o.keychain;
    default:
      return o.key;
  }
}

// The options after the verb; what was wrong, when they do not fit it.
std::optional<std::string> parseOptions(const Verb& verb, int argc, char** argv, CommandLine& cl) {
  // Holds the ids met so far, for the test of required options after the loop.
  std::string seen;
  // Starts at 2 because argv[0] is the program and argv[1] the verb.
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const OptionSpec* o = optionNamed(arg);
    // An option that exists but does not belong to this verb gets the same answer as one that does
    // not exist.
    if (o == nullptr || verb.options.find(o->id) == std::string_view::npos) {
      return "unknown option " + tools::inQuotes(arg) + " for " + std::string(verb.name);
    }
    seen += o->id;
    // The loop goes on after -h, so an unknown option or a missing value later on the line is
    // still an error.
    if (o->id == 'h') cl.action = Action::help;
    if (!o->takesValue) {
      setFlag(o->id, cl.options);
      continue;
    }
    // Steps on to the value, whatever it looks like: in "-s -a" the service becomes "-a". With
    // "-s" as the last of three arguments, i goes from 2 to 3, equals argc, and the value is
    // reported missing. A repeated option keeps its last value.
    if (++i == argc) return "option " + std::string(arg) + " needs a value";
    valueOf(o->id, cl.options) = argv[i];
  }
  // Leaves before the required options are tested, so "add-generic-password --help" works without
  // -s and -a.
  if (cl.action == Action::help) return std::nullopt;
  for (char id : verb.required) {
    // The message shows the id as if it were the option, so a required id has to match its short
    // name, as 's' and 'a' do. Presence is all that counts here: an empty value passes.
    if (seen.find(id) == std::string::npos) return std::string(verb.name) + " needs -" + id;
  }
  if (cl.options.secretOnly && cl.options.json) return "-w and --json exclude each other";
  return std::nullopt;
}

// The pointer leads into the constant table, so it stays valid for the whole run; nullptr means
// there is no such verb.
const Verb* verbNamed(std::string_view name) {
  for (const Verb& v : kVerbs) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

CommandLine wrong(std::string problem) {
  CommandLine cl;
  cl.problem = std::move(problem);
  return cl;
}

// "help", "help VERB", and the same with -h or --help.
CommandLine parseHelp(int argc, char** argv) {
  // Three arguments are the program, the help word and one verb.
  if (argc > 3) return wrong(std::string(argv[1]) + " takes at most one verb");
  CommandLine cl;
  cl.action = Action::help;
  // With no verb given, cl.verb is left alone and helpText shows the general help for a null verb.
  if (argc == 3 && (cl.verb = verbNamed(argv[2])) == nullptr) {
    return wrong("unknown verb " + tools::inQuotes(argv[2]));
  }
  return cl;
}

// "quon-keychain VERB SYNOPSIS", its lines after the first indented by `indent` spaces.
std::string usageLine(const Verb& v, std::size_t indent) {
  std::string out = "quon-keychain " + std::string(v.name) + " ";
  // Only the line breaks inside the synopsis are followed by the indent; other characters are
  // copied as they are.
  for (char c : v.synopsis) out += c == '\n' ? "\n" + std::string(indent, ' ') : std::string(1, c);
  return out + "\n";
}

}  // namespace

CommandLine parseCommandLine(int argc, char** argv) {
  if (argc < 2) return wrong("no verb given");
  const std::string_view first = argv[1];
  // Accepted only on its own: with anything after it, "--version" goes on to the verb lookup and
  // is reported as an unknown verb.
  if (first == "--version" && argc == 2) return {Action::version, nullptr, {}, {}};
  if (first == "help" || first == "-h" || first == "--help") return parseHelp(argc, argv);
  CommandLine cl;
  cl.verb = verbNamed(first);
  if (cl.verb == nullptr) return wrong("unknown verb " + tools::inQuotes(first));
  cl.action = Action::run;
  if (std::optional<std::string> problem = parseOptions(*cl.verb, argc, argv, cl)) {
    // Replaces the run, or the help, that was set before the options proved wrong; the verb stays
    // filled in.
    cl.action = Action::wrong;
    cl.problem = std::move(*problem);
  }
  return cl;
}

std::string usageText() {
  std::string out;
  // 21 is the 7 characters of "usage: " plus the 14 of "quon-keychain ", so a continued synopsis
  // lines up under the verb's name. The seven spaces before later verbs stand in for "usage: ".
  for (const Verb& v : kVerbs) out += (out.empty() ? "usage: " : "       ") + usageLine(v, 21);
  return out + "       quon-keychain help [VERB] | --help | --version\n";
}

std::string helpText(const Verb* verb) {
  if (verb == nullptr) {
    return usageText() +
           "\nShows and edits the System keychain of the Quon VPN server. \"quon-keychain help "
           "VERB\"\nor \"quon-keychain VERB --help\" describes a verb; \"man quon-keychain\" "
           "says more.\n";
  }
  std::string out = "usage: " + usageLine(*verb, 21) + "\n" + std::string(verb->help);
  // Accepting 'k' is what marks a verb as able to read another store, so a new verb gets this text
  // by listing that id.
  if (verb->options.find('k') != std::string_view::npos) out += kReadOnlyHelp;
  return out + "  -h, --help            this help\n";
}

}  // namespace keychain_tool
