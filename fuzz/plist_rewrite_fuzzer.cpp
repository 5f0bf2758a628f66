// The launch-daemon rewrite of "startServer" and "stopServer" on arbitrary bytes: the list is
// either left byte for byte, or replaced by a well-formed UTF-8 XML list equal to the input plus
// "Disabled", with no temporary left beside it. Run as root, a list the reader accepts must be
// replaced unless its rewrite would not be faithful.
//
// The fuzzer rewrites in this process, where libFuzzer sees which code the bytes reach. Built
// with QUON_THROUGH_PARSE_CHILD, the program rewrites as the commands do, the bytes parsed in
// the parse child, and the expectations, from the reader in this process, stay the same.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include <plist/plist.h>

#include "fuzz_target.h"
#include "host/fs/atomic_file.h"
#include "host/parser/plist.h"
#include "host/parser/xml_decoding.h"
#include "names.h"
#include "server/service_control.h"
#include "test_files.h"
#include "test_plist.h"

namespace {

using testing_support::namesIn;
using testing_support::parsePlist;
using testing_support::plistEqual;
using testing_support::PlistHandle;
using testing_support::readFile;

// A scratch folder for the whole run, on a tmpfs where there is one (each input is written
// and synced there twice), removed at exit.
struct Scratch {
  Scratch() {
    std::string pattern =
        std::filesystem::exists("/dev/shm") ? "/dev/shm/quon-fuzz.XXXXXX" : "/tmp/quon-fuzz.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) fuzz::fail("no scratch folder");
    path = pattern;
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

const std::string& scratch() {
  static const Scratch dir;
  return dir.path;
}

void put(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.good()) fuzz::fail("cannot write the input");
}

ino_t inode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) fuzz::fail("the list is gone");
  return st.st_ino;
}

void rewrite(const std::string& path, bool disabled) {
#ifdef QUON_THROUGH_PARSE_CHILD
  server::setDisabled(path.c_str(), disabled);
#else
  host::Plist list = host::Plist::fromOwnedBytes(
      host::readListFile(path.c_str(), host::AtLink::refuse).value_or(""));
  list.setBool(names::kDisabled, disabled);
  if (const std::optional<std::string> xml = list.toXml()) {
    (void)host::writeFileAtomically(path.c_str(), *xml, names::kSystemFileMode);
  }
#endif
}

void rewriteOnce(const std::string& input, bool disabled) {
  const std::string path = scratch() + "/com.brindlex.ppp.l2tp.plist";
  put(path, input);
  const ino_t before = inode(path);
  rewrite(path, disabled);
  const std::string output = readFile(path);
  fuzz::check(namesIn(scratch()).size() == 1, "a temporary was left beside the list");
  // A rewrite is a new file renamed over the old one; the old file itself never changes.
  host::Plist read = host::Plist::fromOwnedBytes(input);
  read.setBool("Disabled", disabled);
  if (inode(path) == before) {
    fuzz::check(output == input, "the list was changed in place");
    // A readable list stays only when its rewrite would not be faithful.
    fuzz::check(::geteuid() != 0 || !read.valid() || !read.toXml(),
                "a readable list was not rewritten");
    return;
  }
  fuzz::check(read.valid(), "an unreadable list was rewritten");
  fuzz::check(output.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0) == 0,
              "the rewritten list is not UTF-8 XML");
  fuzz::check(host::isXmlText(output), "the rewritten list holds what XML cannot");
  const std::optional<host::PlistDictionary> got = host::Plist::fromOwnedBytes(output).dictionary();
  fuzz::check(got.has_value(), "the rewritten list does not parse");
  fuzz::check(host::sameListValues(*got, *read.dictionary()),
              "the rewritten list is not the input plus Disabled");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  rewriteOnce(input, false);
  rewriteOnce(input, true);
  return 0;
}
