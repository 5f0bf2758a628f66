#include "steps_json.h"

#include <array>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace steps {

using nlohmann::json;

namespace {

// Byte b as the code point U+00b, in UTF-8.
std::string text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xc0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3f));
    }
  }
  return out;
}

std::string bytes(const json& j) {
  const std::string utf8 = j.get<std::string>();
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out += utf8[i];
    } else if ((b & 0xfe) == 0xc2 && i + 1 < utf8.size()) {
      out += static_cast<char>(((b & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3f));
    } else {
      throw std::invalid_argument("not a byte string");
    }
  }
  return out;
}

json texts(const std::vector<std::string>& list) {
  json out = json::array();
  for (const std::string& s : list) out.push_back(text(s));
  return out;
}

std::vector<std::string> bytesList(const json& j) {
  std::vector<std::string> out;
  for (const json& s : j) out.push_back(bytes(s));
  return out;
}

constexpr std::array<const char*, 3> kStates = {"absent", "present", "non-empty"};

ExpectedFile::State stateNamed(const std::string& name) {
  for (std::size_t i = 0; i < kStates.size(); ++i) {
    if (name == kStates.at(i)) return static_cast<ExpectedFile::State>(i);
  }
  throw std::invalid_argument("unknown file state " + name);
}

json stepJson(const Step& s) {
  json j = {{"name", text(s.name)},        {"argv", texts(s.argv)},      {"out", text(s.out)},
            {"err", text(s.err)},          {"err_to_out", s.errToOut},   {"env", texts(s.env)},
            {"into_next", s.intoNext},     {"background", s.background}, {"await", text(s.await)},
            {"wait_for", text(s.waitFor)}, {"gate", text(s.gate)},       {"may_fail", s.mayFail},
            {"stop", text(s.stop)},        {"pid_file", text(s.pidFile)}};
  if (s.ids) {
    j["ids"] = {
        {"uid", s.ids->uid}, {"euid", s.ids->euid}, {"gid", s.ids->gid}, {"groups", s.ids->groups}};
  }
  if (s.input) j["input"] = text(*s.input);
  json expected = json::array();
  for (const ExpectedFile& f : s.expected) {
    expected.push_back({{"path", text(f.path)}, {"state", kStates.at(static_cast<int>(f.state))}});
  }
  j["expected"] = expected;
  return j;
}

Step stepFrom(const json& j) {
  Step s;
  s.name = bytes(j.at("name"));
  s.argv = bytesList(j.at("argv"));
  s.out = bytes(j.at("out"));
  s.err = bytes(j.at("err"));
  s.errToOut = j.at("err_to_out").get<bool>();
  s.env = bytesList(j.at("env"));
  s.intoNext = j.at("into_next").get<bool>();
  s.background = j.at("background").get<bool>();
  s.await = bytes(j.at("await"));
  s.waitFor = bytes(j.at("wait_for"));
  s.gate = bytes(j.at("gate"));
  s.mayFail = j.at("may_fail").get<bool>();
  s.stop = bytes(j.at("stop"));
  s.pidFile = bytes(j.at("pid_file"));
  if (j.contains("ids")) {
    const json& ids = j.at("ids");
    s.ids = Ids{ids.at("uid").get<uid_t>(), ids.at("euid").get<uid_t>(), ids.at("gid").get<gid_t>(),
                ids.at("groups").get<std::vector<gid_t>>()};
  }
  if (j.contains("input")) s.input = bytes(j.at("input"));
  for (const json& f : j.at("expected")) {
    s.expected.push_back({bytes(f.at("path")), stateNamed(f.at("state").get<std::string>())});
  }
  return s;
}

}  // namespace

json readJsonFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  return json::parse(in);
}

json toJson(const Steps& steps) {
  json out = json::array();
  for (const Step& s : steps) out.push_back(stepJson(s));
  return out;
}

Steps stepsFromJson(const json& j) {
  Steps out;
  for (const json& s : j) out.push_back(stepFrom(s));
  return out;
}

json toJson(const std::vector<StepResult>& results) {
  json out = json::array();
  for (const StepResult& r : results) {
    out.push_back({{"name", text(r.name)},
                   {"status", r.status},
                   {"failure", text(r.failure)},
                   {"ms", r.ms},
                   {"cpu_ms", r.cpuMs},
                   {"rss_kib", r.rssKib}});
  }
  return out;
}

std::vector<StepResult> resultsFromJson(const json& j) {
  std::vector<StepResult> out;
  for (const json& r : j) {
    out.push_back({bytes(r.at("name")), r.at("status").get<int>(), bytes(r.at("failure")),
                   r.at("ms").get<double>(), r.at("cpu_ms").get<double>(),
                   r.at("rss_kib").get<long>()});
  }
  return out;
}

}  // namespace steps
