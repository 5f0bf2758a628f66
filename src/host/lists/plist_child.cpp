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
#include "host/parser/independent_reading.h"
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

constexpr std::size_t kMaxStringsAnswer = kMaxPlistPayload + kFrameHeaderBytes * kMaxPlistNodes;

// What the child answers about the list at `path`, read into `bytes`; nothing when it is
// unreadable. The helper loads the parser and opens the converter the list needs before the
// child is made, since the child can load nothing.
// A rewrite is also checked by the independent reading; without it the list is read, but never
// rewritten.
enum class Purpose { read, rewrite };

std::optional<std::string> askAbout(const char* path, std::optional<std::string> bytes,
                                    const Question& question, std::size_t maxAnswer,
                                    Purpose purpose = Purpose::read) {
  // A missing list costs no loading.
  if (!bytes || bytes->empty() || !loadLibplist() || !loadXmlReader() ||
      !openConverterFor(*bytes)) {
    return std::nullopt;
  }
  // Binary lists are checked by libplist's own reading, and spend nothing on libxml2.
  if (purpose == Purpose::rewrite && !bytes->starts_with("bplist00")) {
    (void)loadIndependentReader();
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
  std::optional<std::string> answer =
      askAbout(path, std::move(bytes), question, maxAnswer,
               atLink == AtLink::refuse ? Purpose::rewrite : Purpose::read);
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

// The frames of an answer, each checked to be of one of `kinds`; nothing when it does not hold
// together.
std::optional<std::vector<FrameReader::Frame>> framesOf(std::string_view answer,
                                                        std::string_view kinds) {
  std::vector<FrameReader::Frame> out;
  FrameReader frames(answer);
  while (const std::optional<FrameReader::Frame> frame = frames.next()) {
    if (kinds.find(frame->kind) == std::string_view::npos) return std::nullopt;
    out.push_back(*frame);
  }
  if (frames.malformed()) return std::nullopt;
  return out;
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
        std::string out;
        for (const std::string& s : list.arrayStrings(key)) appendFrame(out, kStringFrame, s);
        return out;
      },
      kMaxStringsAnswer);
  if (!answer) return std::nullopt;
  const auto frames = framesOf(*answer, {&kStringFrame, 1});
  std::vector<std::string> strings;
  if (!frames) return strings;
  for (const FrameReader::Frame& f : *frames) strings.emplace_back(f.payload);
  return strings;
}

std::optional<std::string> readStringValue(const char* path, const char* key) {
  const std::optional<std::string> answer = ask(
      path, AtLink::follow,
      [key](Plist& list) -> std::optional<std::string> {
        const std::optional<std::string> value = list.stringValue(key);
        if (!value) return std::nullopt;
        std::string out;
        appendFrame(out, kStringFrame, *value);
        return out;
      },
      kMaxPlistPayload + kFrameHeaderBytes);
  const auto frames = answer ? framesOf(*answer, {&kStringFrame, 1}) : std::nullopt;
  if (!frames || frames->size() != 1) return std::nullopt;
  return std::string(frames->front().payload);
}

void rewriteWithBool(const char* path, const char* key, bool value, Mode modeMask) {
  FileStatus before;
  if (describePath(path, Links::describe, before) != 0 || before.kind != FileKind::regular) return;
  // The answer is the rewrite, or the word that it would not be faithful.
  const std::optional<std::string> answer = ask(
      path, AtLink::refuse,
      [key, value](Plist& list) -> std::optional<std::string> {
        list.setBool(key, value);
        const std::optional<std::string> xml = list.toXml();
        std::string out;
        if (xml) {
          out.reserve(kFrameHeaderBytes + xml->size());
          appendFrame(out, kRewriteFrame, *xml);
        } else {
          appendFrame(out, kUnfaithfulFrame);
        }
        return out;
      },
      kMaxPlistBytes + kFrameHeaderBytes);
  const std::string kinds{kRewriteFrame, kUnfaithfulFrame};
  const auto frames = answer ? framesOf(*answer, kinds) : std::nullopt;
  if (!frames || frames->size() != 1) return;
  if (frames->front().kind != kRewriteFrame)
    return logRefusal(path, "left unchanged: its rewrite would not be faithful");
  (void)writeFileAtomically(path, frames->front().payload,
                            {rootUid(), before.group, before.mode & modeMask});
}

std::optional<BoolForRewrite> readBoolForRewrite(const char* path, const char* key) {
  // The value's frame when there is one, then whether the rewrite is faithful with either value
  // ("startServer" writes false, "stopServer" true).
  const std::optional<std::string> answer = ask(
      path, AtLink::refuse,
      [key](Plist& list) -> std::optional<std::string> {
        const std::optional<bool> value = list.booleanValue(key);
        bool faithful = true;
        for (const bool written : {false, true}) {
          list.setBool(key, written);
          faithful = faithful && list.toXml().has_value();
        }
        std::string out;
        if (value) appendFrame(out, *value ? kTrueFrame : kFalseFrame);
        appendFrame(out, faithful ? kRewritableFrame : kUnfaithfulFrame);
        return out;
      },
      2 * kFrameHeaderBytes);
  const std::string kinds{kTrueFrame, kFalseFrame, kRewritableFrame, kUnfaithfulFrame};
  const auto frames = answer ? framesOf(*answer, kinds) : std::nullopt;
  if (!frames || frames->empty() || frames->size() > 2) return std::nullopt;
  BoolForRewrite out;
  if (frames->size() == 2) {
    const char kind = frames->front().kind;
    if (kind != kTrueFrame && kind != kFalseFrame) return std::nullopt;
    out.value = kind == kTrueFrame;
  }
  const char last = frames->back().kind;
  if (last != kRewritableFrame && last != kUnfaithfulFrame) return std::nullopt;
  out.rewritable = last == kRewritableFrame;
  return out;
}

}  // namespace host
