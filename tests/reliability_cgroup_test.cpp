// What a caller can do to the helper through a cgroup of its own: freeze it, kill it, starve or
// cap it, whatever its uid. The helper leaves such a cgroup before it changes anything, or runs
// nothing. These tests need a writable cgroup2 hierarchy on the host: the one place a test
// changes the host, under a name of its own that goes afterwards.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "keychain_e2e.h"
#include "reliability.h"
#include "scratch_cgroup.h"
#include "syslog_stand_in.h"

namespace e2e {
namespace {

// The hierarchy, where the helper can see it and, unless `readOnly`, leave its cgroup; the
// delegated cgroup stays the caller's to write either way.
RunOptions withHierarchy(const ScratchCgroup& cgroup, bool readOnly) {
  return withCgroupHierarchy(cgroup.hierarchy(), readOnly, {cgroup.path()});
}

// The caller starts "keychain" in a cgroup of its own below the delegated one, and freezes that
// cgroup the moment the helper touches the store's folder; while the freeze holds, root adds an
// item with quon-keychain; then the caller kills everything in its cgroup. The helper had left
// it: the freeze found nobody there, the helper finished with 0, and the store holds the new
// secret beside root's item.
TEST(HostileCgroup, TheCallerCanNeitherFreezeNorKillTheHelperThroughItsCgroup) {
  REQUIRE_SANDBOX();
  const ScratchCgroup cgroup("quon-test-delegated", kUser);
  if (!cgroup.skipReason().empty()) GTEST_SKIP() << cgroup.skipReason();
  KeychainBox box;
  expectQuiet(box.run({"keychain", "first secret"}, withHierarchy(cgroup, false)));
  const RunResult r = box.shell(fill(R"sh(state=/run/quon-test
@AS_USER@mkdir @JOB@
mkfifo -m 666 $state/go
@AS_USER@/bin/quon-stub freeze-on-touch @KEYCHAINS@ @JOB@ $state/go $state/frozen \
  $state/release >$state/caller &
caller=$!
read line <$state/go
sh -c 'echo $$ >@JOB@/cgroup.procs && exec @AS_FRONT_END@@HELPER@ keychain "second secret"' \
  >$state/helper-out 2>&1 &
helper=$!
i=0; while [ ! -e $state/frozen ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done
printf %s "root's secret" | timeout 20 @TOOL@ add-generic-password -s root.svc -a root >$state/tool-out 2>&1
echo $? >$state/tool-status
touch $state/release
wait $helper; echo $? >$state/helper-status
wait $caller
)sh",
                                     {{"AS_USER", kAsUser},
                                      {"AS_FRONT_END", kAsFrontEnd},
                                      {"HELPER", kHelperInside},
                                      {"TOOL", kKeychainToolInside},
                                      {"KEYCHAINS", kKeychains},
                                      {"JOB", cgroup.path() + "/job"}}),
                                std::nullopt, withHierarchy(cgroup, false));
  ASSERT_FALSE(r.timedOut) << r.log;
  EXPECT_EQ(r.status, 0) << r.log << r.err;
  EXPECT_EQ(box.read("/run/quon-test/caller"), "frozen: \nkilled\n") << "the helper was frozen";
  EXPECT_EQ(box.read("/run/quon-test/tool-status"), "0\n")
      << box.read("/run/quon-test/tool-out").value_or("");
  EXPECT_EQ(box.read("/run/quon-test/helper-status"), "0\n");
  EXPECT_EQ(box.read("/run/quon-test/helper-out"), "");
  const std::vector<std::string> data = box.dataOfItems();
  EXPECT_EQ(data.size(), 2u);
  EXPECT_NE(std::find(data.begin(), data.end(), hex("second secret")), data.end());
  EXPECT_NE(std::find(data.begin(), data.end(), hex("root's secret")), data.end());

  // Where the helper cannot leave (the hierarchy is read-only to it, and no systemd answers),
  // it runs nothing: 255 for the commands that have it, 0 for the others, and says why in the
  // log.
  box.add(kRasService, "vpn", "the key");
  writeLogSettings(box, "refusals");
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  for (const Case& c : {Case{{"keychain", "third secret"}, 0}, Case{{"delvpnkey"}, 255},
                        Case{{"createSupportFolder"}, 0}}) {
    SCOPED_TRACE(c.args[0]);
    const std::vector<std::string> before = box.dataOfItems();
    std::filesystem::remove_all(box.host("/Library/Application Support/Quon"));
    SyslogStandIn log;
    RunOptions o = withHierarchy(cgroup, true);
    const std::vector<std::string> logArgs = log.bwrapArgs();
    o.bwrapArgs.insert(o.bwrapArgs.end(), logArgs.begin(), logArgs.end());
    // $$ would be the sandbox's shell: the subshell reads its own pid.
    o.prefix = "read -r self rest </proc/self/stat; echo $self >" + cgroup.path() + "/cgroup.procs";
    const RunResult stuck = box.run(c.args, o);
    EXPECT_EQ(stuck.status, c.status) << stuck.log << stuck.err;
    EXPECT_EQ(stuck.out, "");
    EXPECT_EQ(stuck.err, "");
    EXPECT_EQ(box.dataOfItems(), before) << "the store changed";
    EXPECT_FALSE(box.exists("/Library/Application Support/Quon")) << "the folder was made";
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(messageOf(lines[0]).find(cgroup.path() + ": cannot leave the caller's cgroup"),
              std::string::npos)
        << lines[0];
  }
}

}  // namespace
}  // namespace e2e
