#include "host/lists/plist_child.h"

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include "host/confine/parse_child.h"
#include "host/fs/atomic_file.h"
#include "host/fs/file_status.h"
#include "host/fs/files.h"
#include "host/fs/untrusted_file.h"
#include "host/lists/plist_wire.h"
#include "host/log/log.h"
#include "host/parser/plist.h"
#include "host/parser/plist_limits.h"
#include "host/parser/xml_decoding.h"
#include "host/parser/xml_list.h"
#include "host/proc/identity.h"

namespace host {
namespace {

using Question = std::function<std::optional<std::string>(Plist&)>;

// Why readListFile gave nothing for a file that is there, or a link where none may be.
void logUnreadFile(const char* path, AtLink atLink) {
  FileStatus status;
  const bool link =
      describePath(path, Links::describe, status) == 0 && status.kind == FileKind::link;
  if (link && atLink == AtLink::refuse)
    return logRefusal(path, "a symbolic link, where the list is rewritten");
  if (!exists(path)) return;
  logRefusal(path, "not a regular file of at most 16 MiB that holds still while it is read");
}

// Each string of an answer is its length (4 bytes, little-endian) and its bytes.
constexpr std::size_t kLengthBytes = 4;
constexpr std::size_t kMaxStringsAnswer = kMaxPlistPayload + kLengthBytes * kMaxPlistNodes;

// What the child answers about the list at `path`, read into `bytes`; nothing when it is
// unreadable. The helper loads the parser and opens the converter the list needs before the
// child is made, since the child can load nothing.
std::optional<std::string> askAbout(const char* path, std::optional<std::string> bytes,
                                    const Question& question, std::size_t maxAnswer) {
  // A missing list costs no loading.
  if (!bytes || bytes->empty() || !loadLibplist() || !loadXmlReader() ||
      !openConverterFor(*bytes)) {
    return std::nullopt;
  }
  const ParseJob job = [&question](std::string received) -> std::optional<std::string> {
    stopOpeningConverters();
    Plist list = Plist::fromOwnedBytes(std::move(received));
    if (!list.valid()) return std::nullopt;
    return question(list);
  };
  ParseChildResult result = runParseChild(*bytes, job, {.maxAnswer = maxAnswer});
  if (!result.refused.empty()) {
    logRefusal(path, "the kernel refused the parse child's " + result.refused + "; parsed without");
  }
  if (result.failed) {
    logFailure(std::string("parsing ") + path + " in the parse child, twice; taken as unreadable",
               result.error);
  }
  return std::move(result.answer);
}

std::optional<std::string> ask(const char* path, AtLink atLink, const Question& question,
                               std::size_t maxAnswer) {
  std::optional<std::string> bytes = readListFile(path, atLink);
  if (!bytes) {
    // A missing list is no refusal.
    if (exists(path) || atLink == AtLink::refuse) logUnreadFile(path, atLink);
    return std::nullopt;
  }
  std::optional<std::string> answer = askAbout(path, std::move(bytes), question, maxAnswer);
  // Logged here, never from the child, whose filter allows no socket.
  if (!answer) logRefusal(path, "not a property list its reader accepts");
  return answer;
}

// The whole of an opened list of at most kMaxPlistBytes, unchanged while it is read.
std::optional<std::string> readOpened(const RegularFile& file) {
  if (file.size > kMaxPlistBytes) return std::nullopt;
  std::string bytes(file.size, '\0');
  if (!readExactly(file.fd, bytes.data(), bytes.size()) || !atEndOfFile(file.fd)) {
    return std::nullopt;
  }
  return bytes;
}

std::optional<PlistDictionary> decodeDictionary(std::string_view answer) {
  FrameReader frames(answer);
  RecordDecoder decoder;
  while (const std::optional<FrameReader::Frame> frame = frames.next()) {
    if (!decoder.take(frame->kind, frame->payload)) return std::nullopt;
  }
  if (frames.malformed() || !decoder.complete()) return std::nullopt;
  return decoder.result();
}

std::string encodeStrings(const std::vector<std::string>& strings) {
  std::string out;
  for (const std::string& s : strings) {
    for (std::size_t i = 0; i < kLengthBytes; ++i) out += static_cast<char>(s.size() >> (8 * i));
    out += s;
  }
  return out;
}

// The strings of an answer; none when it does not hold together.
std::vector<std::string> decodeStrings(std::string_view answer) {
  std::vector<std::string> strings;
  while (!answer.empty()) {
    if (answer.size() < kLengthBytes) return {};
    std::size_t length = 0;
    for (std::size_t i = 0; i < kLengthBytes; ++i) {
      length |= std::size_t{static_cast<unsigned char>(answer[i])} << (8 * i);
    }
    answer.remove_prefix(kLengthBytes);
    if (length > answer.size()) return {};
    strings.emplace_back(answer.substr(0, length));
    answer.remove_prefix(length);
  }
  return strings;
}

}  // namespace

WholeList readWholeList(const char* path) {
  WholeList out;
  RegularFile file;
  const int opened = openRegularFile(path, file);
  if (opened == -ENOENT || opened == -ENOTDIR) {
    out.status = WholeList::Status::missing;
    return out;
  }
  if (opened != 0) {
    const bool notRegular = opened == -ELOOP || opened == -EISDIR || opened == -EBADFD;
    if (notRegular) out.status = WholeList::Status::notRegular;
    (void)describeEntry(path, out.file);
    return out;
  }
  out.file = file.ownership;
  const std::optional<std::string> answer = askAbout(
      path, readOpened(file),
      [](Plist& list) -> std::optional<std::string> {
        const std::optional<PlistDictionary> dictionary = list.dictionary();
        if (!dictionary) return std::nullopt;
        std::string records;
        appendRecords(records, *dictionary);
        return records;
      },
      maxRecordBytes());
  std::optional<PlistDictionary> dictionary = answer ? decodeDictionary(*answer) : std::nullopt;
  if (dictionary) {
    out.status = WholeList::Status::read;
    out.dictionary = std::move(*dictionary);
  }
  return out;
}

std::vector<std::string> readArrayStrings(const char* path, const char* key) {
  return readArrayStringsIfReadable(path, key).value_or(std::vector<std::string>());
}

std::optional<std::vector<std::string>> readArrayStringsIfReadable(const char* path,
                                                                   const char* key) {
  const std::optional<std::string> answer = ask(
      path, AtLink::follow,
      [key](Plist& list) -> std::optional<std::string> {
        return encodeStrings(list.arrayStrings(key));
      },
      kMaxStringsAnswer);
  if (!answer) return std::nullopt;
  return decodeStrings(*answer);
}

std::optional<std::string> readStringValue(const char* path, const char* key) {
  return ask(
      path, AtLink::follow, [key](Plist& list) { return list.string(key); }, kMaxPlistPayload);
}

void rewriteWithBool(const char* path, const char* key, bool value, Mode modeMask) {
  FileStatus before;
  if (describePath(path, Links::describe, before) != 0 || before.kind != FileKind::regular) return;
  // The answer is "1" and the list, or "0" when its rewrite would not be faithful.
  const std::optional<std::string> answer = ask(
      path, AtLink::refuse,
      [key, value](Plist& list) -> std::optional<std::string> {
        list.setBool(key, value);
        const std::optional<std::string> xml = list.toXml();
        return xml ? "1" + *xml : "0";
      },
      kMaxPlistBytes + 1);
  if (!answer || answer->empty()) return;
  if ((*answer)[0] != '1')
    return logRefusal(path, "left unchanged: its rewrite would not be faithful");
  (void)writeFileAtomically(path, std::string_view(*answer).substr(1),
                            {rootUid(), before.group, before.mode & modeMask});
}

std::optional<BoolForRewrite> readBoolForRewrite(const char* path, const char* key) {
  // Two bytes: the value ('-' for none, '0', '1'), and whether the rewrite is faithful with
  // either value ("startServer" writes false, "stopServer" true).
  const std::optional<std::string> answer = ask(
      path, AtLink::refuse,
      [key](Plist& list) -> std::optional<std::string> {
        const std::optional<bool> value = list.boolean(key);
        bool faithful = true;
        for (const bool written : {false, true}) {
          list.setBool(key, written);
          faithful = faithful && list.toXml().has_value();
        }
        return std::string{value ? (*value ? '1' : '0') : '-', faithful ? '1' : '0'};
      },
      2);
  if (!answer || answer->size() != 2) return std::nullopt;
  BoolForRewrite out;
  if ((*answer)[0] != '-') out.value = (*answer)[0] == '1';
  out.rewritable = (*answer)[1] == '1';
  return out;
}

}  // namespace host
