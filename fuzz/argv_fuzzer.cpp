// The command-line grammar on arbitrary argument bytes: the real argument handling and the
// real dispatch loop, over a table with the real sixteen words whose bodies only record that
// they ran. No command runs here ("del-users" in-process would remove this machine's /etc/ppp);
// the real helper meets the same corpus inside the sandbox (tests/reliability_argv_test.cpp).
//
// Properties: the row whose word equals argv[1] byte for byte runs, once, and no other; the
// status is 0, or -1 exactly when that body failed; every argument reads back as given, the
// secret of "keychain" and "directory" from its copy, with the argument memory wiped; nothing
// is printed.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "argv_corpus.h"
#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "fuzz_target.h"

namespace {

using dispatch::Args;
using dispatch::Command;
using dispatch::kCommands;
using dispatch::Rights;

struct Record {
  std::vector<std::size_t> ran;  // rows whose body ran
  bool failBodies = false;       // what the fake bodies answer
};
Record* current = nullptr;

template <std::size_t Row>
bool recordingBody(const Args&) {
  current->ran.push_back(Row);
  return !current->failBodies;
}

// A row's rights without its filter: the dispatcher then leaves the fuzzer's own process
// unconfined, free to run the next input.
constexpr Rights unconfined(Rights rights) {
  rights.filter.reset();
  return rights;
}

template <std::size_t... Rows>
std::array<Command, kCommands.size()> fakeTable(std::index_sequence<Rows...>) {
  return {Command{kCommands[Rows].word, recordingBody<Rows>, unconfined(kCommands[Rows].rights),
                  kCommands[Rows].status}...};
}
const std::array<Command, kCommands.size()> kFakes =
    fakeTable(std::make_index_sequence<kCommands.size()>());

std::optional<std::size_t> secretIndex(const std::vector<std::string>& argv) {
  if (argv.size() < 2) return std::nullopt;
  if (argv[1] == "keychain") return 2;
  if (argv[1] == "directory") return 3;
  return std::nullopt;
}

// Standard output and error go to a memory file while the grammar runs.
class Captured {
 public:
  Captured() : sink_(::memfd_create("quon-fuzz-out", MFD_CLOEXEC)) {
    fuzz::check(sink_ >= 0, "memfd_create");
    for (int fd : {1, 2}) {
      saved_[fd - 1] = ::dup(fd);
      fuzz::check(saved_[fd - 1] >= 0 && ::dup2(sink_, fd) == fd, "redirecting output");
    }
  }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;
  ~Captured() { restore(); }
  // Puts the streams back; the bytes written meanwhile.
  off_t restore() {
    if (sink_ < 0) return size_;
    for (int fd : {1, 2}) {
      (void)::dup2(saved_[fd - 1], fd);
      (void)::close(saved_[fd - 1]);
    }
    struct stat st {};
    size_ = ::fstat(sink_, &st) == 0 ? st.st_size : -1;
    (void)::close(sink_);
    sink_ = -1;
    return size_;
  }

 private:
  int sink_;
  std::array<int, 2> saved_{};
  off_t size_ = 0;
};

void checkArguments(const Args& args, const std::vector<std::string>& argv,
                    const std::vector<std::string>& memory) {
  const std::optional<std::size_t> secret = secretIndex(argv);
  for (std::size_t i = 0; i <= argv.size(); ++i) {
    const std::optional<std::string_view> at = args.at(i);
    if (i == argv.size()) {
      fuzz::check(!at, "an argument past the end reads as present");
      break;
    }
    fuzz::check(at && *at == argv[i], "an argument does not read back as given");
    const bool isSecret = secret == i;
    fuzz::check((args.secret(i) != nullptr) == isSecret, "the wrong argument counts as secret");
    if (isSecret) {
      fuzz::check(args.secret(i)->view() == argv[i], "the secret's copy differs");
      fuzz::check(memory[i] == std::string(argv[i].size(), '\0'), "the secret was not wiped");
    } else {
      fuzz::check(std::strcmp(memory[i].c_str(), argv[i].c_str()) == 0,
                  "an argument that is no secret was changed");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> argv = fuzz::decodeArgv({reinterpret_cast<const char*>(data), size});
  argv.insert(argv.begin(), "/usr/local/libexec/quon/quon-helper");
  // Writable argument memory, as the kernel hands it to main().
  std::vector<std::string> memory = argv;
  std::vector<char*> pointers;
  pointers.reserve(memory.size() + 1);
  for (std::string& m : memory) pointers.push_back(m.data());
  pointers.push_back(nullptr);

  Record record;
  record.failBodies = size % 2 == 1;
  current = &record;
  Captured output;
  const Args args(static_cast<int>(argv.size()), pointers.data());
  const int status = dispatch::dispatch(args, kFakes);
  fuzz::check(output.restore() == 0, "something was printed");

  std::optional<std::size_t> expected;
  for (std::size_t row = 0; row < kCommands.size() && argv.size() > 1; ++row) {
    if (argv[1] == kCommands[row].word) expected = row;
  }
  fuzz::check(record.ran.size() == (expected ? 1u : 0u), "not exactly the matching row ran");
  fuzz::check(!expected || record.ran[0] == *expected, "another row than the matching one ran");
  fuzz::check(status == (expected && record.failBodies ? -1 : 0), "wrong status");
  checkArguments(args, argv, memory);
  current = nullptr;
  return 0;
}
