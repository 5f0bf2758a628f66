// Shared pieces of the end-to-end tests of "directory": the scripted stand-in for the
// enrolment tool (support/enrolment_tool.cpp), installed beside the helper as
// /opt/quon/vpnaddkeyagentuser, and what it recorded.
#pragma once

#include <sys/types.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "e2e.h"
#include "record_escape.h"

namespace e2e {

inline constexpr const char* kAdmin = "diradmin";
inline constexpr const char* kPassword = "pa55 w\xc3\xb6rd";
inline constexpr const char* kNode = "/LDAPv3/127.0.0.1";
inline constexpr const char* kNamePrompt = "out Enter admin name for node /LDAPv3/127.0.0.1: ";

inline void installTool(Sandbox& box, mode_t mode = 0755, uid_t uid = 0) {
  box.write(kEnrolmentTool, testing_support::readFile(QUON_ENROLMENT_TOOL_BINARY), mode, uid);
}

inline void setScript(Sandbox& box, const std::vector<std::string>& steps) {
  std::string text;
  for (const std::string& s : steps) text += s + "\n";
  box.write(kEnrolmentScript, text);
}

inline std::vector<std::string> enrol(const std::string& password = kPassword) {
  return {"directory", kAdmin, password, kNode};
}

using record_escape::unescape;

// The stand-in's records, each as its fields ("read", "diradmin").
inline std::vector<std::vector<std::string>> records(const Sandbox& box) {
  std::vector<std::vector<std::string>> out;
  std::istringstream lines(box.read(kEnrolmentLog).value_or(""));
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    std::string field;
    while (std::getline(parts, field, '\t')) fields.push_back(unescape(field));
    out.push_back(std::move(fields));
  }
  return out;
}

inline std::vector<std::string> recordOf(const Sandbox& box, const std::string& kind) {
  for (const std::vector<std::string>& r : records(box)) {
    if (r.front() == kind) return r;
  }
  return {};
}

// What the stand-in took from its standard input, in order: "read BYTES", "avail BYTES", "eof".
inline std::vector<std::string> received(const Sandbox& box) {
  std::vector<std::string> out;
  for (const std::vector<std::string>& r : records(box)) {
    // A record that ends in an empty field splits into the kind alone.
    if (r.front() == "read" || r.front() == "avail") {
      out.push_back(r.front() + " " + (r.size() > 1 ? r[1] : ""));
    }
    if (r.front() == "eof") out.push_back("eof");
  }
  return out;
}

inline bool toolRan(const Sandbox& box) { return box.exists(kEnrolmentLog); }

// The stand-in's "start" record: its standard input one pipe, standard output and error one
// other, descriptors 0-2 only, no signal ignored or blocked, no loader variables.
inline void expectPipesAndACleanStart(const std::vector<std::string>& start) {
  ASSERT_EQ(start.size(), 8u);
  EXPECT_EQ(start[1], "fds=0,1,2");
  EXPECT_EQ(start[2], "sigign=0000000000000000");
  EXPECT_EQ(start[3], "sigblk=0000000000000000");
  EXPECT_TRUE(start[4].starts_with("in=pipe:")) << start[4];
  EXPECT_TRUE(start[5].starts_with("out=pipe:")) << start[5];
  EXPECT_NE(start[4].substr(3), start[5].substr(4));
  EXPECT_EQ(start[5].substr(4), start[6].substr(4)) << "standard error shares the output pipe";
  EXPECT_EQ(start[7], "ld=");
}

}  // namespace e2e
