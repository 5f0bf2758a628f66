#include "plistlib_check.h"

#include "shell_quote.h"

namespace e2e {
namespace {

constexpr const char* kScript = R"(
import plistlib, re, sys
original, rewrite, disabled = sys.argv[1:4]
with open(rewrite, "rb") as f:
    data = f.read()
if not data.startswith(b'<?xml version="1.0" encoding="UTF-8"?>'):
    sys.exit("the rewrite does not begin with a UTF-8 declaration")
try:
    got = plistlib.loads(data, fmt=plistlib.FMT_XML)
except Exception as e:
    sys.exit("plistlib does not read the rewrite: %r" % e)
with open(original, "rb") as f:
    source = f.read()
# plistlib reads no fraction of a second; dates compare in whole seconds, rounded down, which is
# the date without its fraction.
if not source.startswith(b"bplist00"):
    source = re.sub(rb"(<date>[^<]*:[0-9][0-9])[.][0-9]+Z</date>", rb"\1Z</date>", source)
want = plistlib.loads(source)
want["Disabled"] = disabled == "true"
if got != want:
    sys.exit("plistlib reads other values: %r" % sorted(
        k for k in set(got) | set(want) if got.get(k) != want.get(k)))
)";

}  // namespace

std::string plistlibDifference(Sandbox& box, const std::string& original,
                               const std::string& rewrite, bool disabled) {
  const RunResult r = box.runStep(steps::program(
      {"/usr/bin/python3", "-I", "-c", kScript, original, rewrite, disabled ? "true" : "false"}));
  if (r.status == 0 && r.err.empty()) return "";
  return "status " + std::to_string(r.status) + ": " + r.err + r.log;
}

}  // namespace e2e
