#include "host/lists/plist_child.h"

#include <cerrno>
#include <cstdint>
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
// The longest key a question may name; a request is the list's bytes and little else.
constexpr std::size_t kMaxKey = 1024;
constexpr std::size_t kMaxRequest = kMaxPlistBytes + kMaxKey + 2 * kFrameHeaderBytes;

// --- In the child. ---

std::string arrayStringsAnswer(Plist& list, const std::string& key) {
  std::string out;
  for (const std::string& s : list.arrayStrings(key.c_str())) appendFrame(out, kStringFrame, s);
  return out;
}

std::optional<std::string> stringAnswer(Plist& list, const std::string& key) {
  const std::optional<std::string> value = list.stringValue(key.c_str());
  if (!value) return std::nullopt;
  std::string out;
  appendFrame(out, kStringFrame, *value);
  return out;
}

// The rewrite, or the word that it would not be faithful.
std::string rewriteAnswer(Plist& list, const std::string& key, bool value) {
  list.setBool(key.c_str(), value);
  std::optional<std::string> xml = list.toXml();
  if (!xml) {
    std::string out;
    appendFrame(out, kUnfaithfulFrame);
    return out;
  }
  // The frame made around the text in place: a list of 16 MiB is not held twice.
  const FrameHeader header = frameHeader(kRewriteFrame, xml->size());
  xml->insert(0, header.data(), header.size());
  return std::move(*xml);
}

// The value's frame when there is one, then whether the rewrite is faithful with either value
// ("startServer" writes false, "stopServer" true).
std::string boolForRewriteAnswer(Plist& list, const std::string& key) {
  const std::optional<bool> value = list.booleanValue(key.c_str());
  bool faithful = true;
  for (const bool written : {false, true}) {
    list.setBool(key.c_str(), written);
    faithful = faithful && list.toXml().has_value();
  }
  std::string out;
  if (value) appendFrame(out, *value ? kTrueFrame : kFalseFrame);
  appendFrame(out, faithful ? kRewritableFrame : kUnfaithfulFrame);
  return out;
}

std::optional<std::string> dictionaryAnswer(Plist& list) {
  const std::optional<PlistDictionary> dictionary = list.dictionary();
  if (!dictionary) return std::nullopt;
  std::string records;
  appendRecords(records, *dictionary);
  return records;
}

std::optional<std::string> answerQuestion(char question, const std::string& key, Plist& list) {
  switch (question) {
    case kAskArrayStrings:
      return arrayStringsAnswer(list, key);
    case kAskString:
      return stringAnswer(list, key);
    case kAskRewriteWithFalse:
    case kAskRewriteWithTrue:
      return rewriteAnswer(list, key, question == kAskRewriteWithTrue);
    case kAskBoolForRewrite:
      return boolForRewriteAnswer(list, key);
    case kAskDictionary:
      return dictionaryAnswer(list);
    default:
      return std::nullopt;
  }
}

// The child's job. A request is a question and a list's bytes, which become the list in place,
// so that the child holds them once.
std::optional<std::string> answerRequest(std::string request) {
  stopOpeningConverters();
  FrameReader frames(request);
  const std::optional<FrameReader::Frame> question = frames.next();
  const std::optional<FrameReader::Frame> list = frames.next();
  if (!question || !list || list->kind != kListFrame || frames.next() || frames.malformed()) {
    return std::nullopt;
  }
  const std::string key(question->payload);
  const char kind = question->kind;
  request.erase(0, request.size() - list->payload.size());
  Plist parsed = Plist::fromOwnedBytes(std::move(request));
  if (!parsed.valid()) return std::nullopt;
  return answerQuestion(kind, key, parsed);
}

// --- In the helper. ---

// Loaded once a process; false when libxml2 cannot be had, and no XML list is then rewritten.
bool independentReaderLoaded() {
  static const bool loaded = loadIndependentReader();
  return loaded;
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

ListSession::ListSession(Rewrites rewrites, unsigned requestsPerChild)
    : child_(answerRequest, {.maxAnswer = 0, .maxRequest = kMaxRequest}, requestsPerChild),
      requestsPerChild_(requestsPerChild) {
  if (rewrites == Rewrites::yes) loaded_.independentReader = independentReaderLoaded();
}

// Loads the parser and opens the converter the list needs, since the child can load nothing; a
// child made before either makes way for a new one. Binary lists are checked by libplist's own
// reading, and spend nothing on libxml2.
bool ListSession::prepare(std::string_view bytes, Purpose purpose) {
  if (!loadLibplist() || !loadXmlReader() || !openConverterFor(bytes)) return false;
  if (purpose == Purpose::rewrite && !bytes.starts_with("bplist00") && independentReaderLoaded()) {
    loaded_.independentReader = true;
  }
  loaded_.converters = openConverterCount();
  if (child_.running() && !(childLoaded_ == loaded_)) child_.end();
  if (!child_.running()) childLoaded_ = loaded_;
  return true;
}

// A kept child is made before the first list it reads, with what needs no list's bytes: it holds
// a copy of whatever the helper holds when it is made, for as long as it lives. A child of one
// question is made once the bytes are read, so that a missing list costs no loading.
void ListSession::startBeforeReading(const char* path, Purpose purpose) {
  if (requestsPerChild_ == 1 || child_.running() || !exists(path)) return;
  if (!loadLibplist() || !loadXmlReader()) return;
  if (purpose == Purpose::rewrite && independentReaderLoaded()) loaded_.independentReader = true;
  loaded_.converters = openConverterCount();
  childLoaded_ = loaded_;
  (void)child_.start();
}

// What the child answers to `question` about the list at `path`, read into `bytes`; nothing
// when it is unreadable. A rewrite is also checked by the independent reading; without it the
// list is read, but never rewritten.
std::optional<std::string> ListSession::askAbout(const char* path, std::optional<std::string> bytes,
                                                 char question, std::string_view key,
                                                 std::size_t maxAnswer, Purpose purpose) {
  // A missing list costs no loading.
  if (!bytes || bytes->empty() || key.size() > kMaxKey || !prepare(*bytes, purpose)) {
    return std::nullopt;
  }
  std::string questionFrame;
  appendFrame(questionFrame, question, key);
  const FrameHeader listHeader = frameHeader(kListFrame, bytes->size());
  const std::string_view parts[] = {questionFrame, {listHeader.data(), listHeader.size()}, *bytes};
  ParseChildResult result = child_.ask(parts, maxAnswer);
  if (!result.refused.empty()) {
    logRefusal(path, "the kernel refused the parse child's " + result.refused + "; parsed without");
  }
  if (result.failed) {
    logFailure(std::string("parsing ") + path + " in the parse child, twice; taken as unreadable",
               result.error);
  }
  return std::move(result.answer);
}

std::optional<std::string> ListSession::ask(const char* path, Purpose purpose, char question,
                                            std::string_view key, std::size_t maxAnswer) {
  const AtLink atLink = purpose == Purpose::rewrite ? AtLink::refuse : AtLink::follow;
  startBeforeReading(path, purpose);
  std::optional<std::string> bytes = readListFile(path, atLink);
  if (!bytes) {
    // A missing list is no refusal.
    if (exists(path) || atLink == AtLink::refuse) logUnreadFile(path, atLink);
    return std::nullopt;
  }
  std::optional<std::string> answer =
      askAbout(path, std::move(bytes), question, key, maxAnswer, purpose);
  // Logged here, never from the child, whose filter allows no socket.
  if (!answer) logRefusal(path, "not a property list its reader accepts");
  return answer;
}

WholeList ListSession::readWholeList(const char* path) {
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
  startBeforeReading(path, Purpose::read);
  const std::optional<std::string> answer =
      askAbout(path, readOpened(file), kAskDictionary, {}, maxRecordBytes(), Purpose::read);
  std::optional<PlistDictionary> dictionary = answer ? decodeDictionary(*answer) : std::nullopt;
  if (dictionary) {
    out.status = WholeList::Status::read;
    out.dictionary = std::move(*dictionary);
  }
  return out;
}

std::vector<std::string> ListSession::readArrayStrings(const char* path, const char* key) {
  return readArrayStringsIfReadable(path, key).value_or(std::vector<std::string>());
}

std::optional<std::vector<std::string>> ListSession::readArrayStringsIfReadable(const char* path,
                                                                                const char* key) {
  const std::optional<std::string> answer =
      ask(path, Purpose::read, kAskArrayStrings, key, kMaxStringsAnswer);
  if (!answer) return std::nullopt;
  const auto frames = framesOf(*answer, {&kStringFrame, 1});
  std::vector<std::string> strings;
  if (!frames) return strings;
  for (const FrameReader::Frame& f : *frames) strings.emplace_back(f.payload);
  return strings;
}

std::optional<std::string> ListSession::readStringValue(const char* path, const char* key) {
  const std::optional<std::string> answer =
      ask(path, Purpose::read, kAskString, key, kMaxPlistPayload + kFrameHeaderBytes);
  const auto frames = answer ? framesOf(*answer, {&kStringFrame, 1}) : std::nullopt;
  if (!frames || frames->size() != 1) return std::nullopt;
  return std::string(frames->front().payload);
}

void ListSession::rewriteWithBool(const char* path, const char* key, bool value, Mode modeMask) {
  FileStatus before;
  if (describePath(path, Links::describe, before) != 0 || before.kind != FileKind::regular) return;
  // The answer is the rewrite, or the word that it would not be faithful.
  const std::optional<std::string> answer =
      ask(path, Purpose::rewrite, value ? kAskRewriteWithTrue : kAskRewriteWithFalse, key,
          kMaxPlistBytes + kFrameHeaderBytes);
  const std::string kinds{kRewriteFrame, kUnfaithfulFrame};
  const auto frames = answer ? framesOf(*answer, kinds) : std::nullopt;
  if (!frames || frames->size() != 1) return;
  if (frames->front().kind != kRewriteFrame)
    return logRefusal(path, "left unchanged: its rewrite would not be faithful");
  (void)writeFileAtomically(path, frames->front().payload,
                            {rootUid(), before.group, before.mode & modeMask});
}

std::optional<BoolForRewrite> ListSession::readBoolForRewrite(const char* path, const char* key) {
  const std::optional<std::string> answer =
      ask(path, Purpose::rewrite, kAskBoolForRewrite, key, 2 * kFrameHeaderBytes);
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

// Each question alone: a session whose one child ends once it has answered.

WholeList readWholeList(const char* path) {
  return ListSession(ListSession::Rewrites::no, 1).readWholeList(path);
}

std::vector<std::string> readArrayStrings(const char* path, const char* key) {
  return ListSession(ListSession::Rewrites::no, 1).readArrayStrings(path, key);
}

std::optional<std::vector<std::string>> readArrayStringsIfReadable(const char* path,
                                                                   const char* key) {
  return ListSession(ListSession::Rewrites::no, 1).readArrayStringsIfReadable(path, key);
}

std::optional<std::string> readStringValue(const char* path, const char* key) {
  return ListSession(ListSession::Rewrites::no, 1).readStringValue(path, key);
}

void rewriteWithBool(const char* path, const char* key, bool value, Mode modeMask) {
  ListSession(ListSession::Rewrites::no, 1).rewriteWithBool(path, key, value, modeMask);
}

std::optional<BoolForRewrite> readBoolForRewrite(const char* path, const char* key) {
  return ListSession(ListSession::Rewrites::no, 1).readBoolForRewrite(path, key);
}

}  // namespace host
