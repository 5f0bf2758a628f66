#include "generator.h"

#include <optional>
#include <set>

#include "host/fs/atomic_file.h"
#include "host/fs/entries.h"
#include "host/fs/files.h"
#include "text.h"
#include "unit_file.h"
#include "unit_set.h"
#include "unloaded.h"

namespace launchctl {
namespace {

constexpr host::Mode kFolderMode = 0755;
constexpr host::Mode kUnitFileMode = 0644;
constexpr std::size_t kUnitFileLimit = 1 << 20;

// The unit file of that name that is not the loader's, where there is one.
std::optional<std::string> othersUnit(const GeneratorPaths& paths, const std::string& name) {
  const std::string loaders = std::string(paths.loaderUnits) + "/" + name;
  if (host::entryExists(loaders.c_str())) {
    const std::optional<std::string> text = host::readFile(loaders.c_str(), kUnitFileLimit);
    if (!text || !isLoadersUnitFile(*text)) return loaders;
  }
  for (const std::string& folder : paths.unitFolders) {
    std::string path = folder;
    path.append("/").append(name);
    if (host::entryExists(path.c_str())) return path;
  }
  return std::nullopt;
}

bool writeUnit(const std::string& output, const UnitFile& unit) {
  const std::string path = output + "/" + unit.name;
  if (!host::writeFileAtomically(path.c_str(), unit.text, kUnitFileMode)) return false;
  if (unit.wantedBy.empty()) return true;
  const std::string wants = output + "/" + unit.wantedBy + ".wants";
  return host::makeFolderAt(wants.c_str(), kFolderMode) &&
         host::makeLinkAt(path.c_str(), (wants + "/" + unit.name).c_str());
}

class Generator {
 public:
  Generator(const GeneratorPaths& paths, const std::string& output, const SayAbout& sayAbout)
      : paths_(paths), output_(output), sayAbout_(sayAbout) {}

  void add(const std::string& list, const Overrides& overrides) {
    bool refused = false;
    const std::optional<Job> job = jobAt(list, refused, sayAbout_);
    if (!job) {
      if (refused) ++done_.skipped;
      return;
    }
    if (isDisabled(overrides, *job) || isUnloaded(paths_.unloaded, job->unitName)) return;
    if (!taken_.insert(job->unitName).second) {
      skip(list,
           "another list has the label " + tools::inQuotes(job->label) + " already (skipping)");
      return;
    }
    const std::vector<UnitFile> units = unitFilesOf(*job, list);
    for (const UnitFile& u : units) {
      if (const std::optional<std::string> other = othersUnit(paths_, u.name)) {
        skip(list, "the unit " + u.name + " is not the loader's (" + *other +
                       "); it is left as it is (skipping)");
        return;
      }
    }
    for (const UnitFile& u : units) {
      if (!writeUnit(output_, u)) {
        skip(list, "cannot write " + output_ + "/" + u.name + " (skipping)");
        return;
      }
    }
    ++done_.jobs;
  }

  [[nodiscard]] Generated done() const { return done_; }

 private:
  void skip(const std::string& list, const std::string& line) {
    sayAbout_(list, line);
    ++done_.skipped;
  }

  const GeneratorPaths& paths_;
  const std::string& output_;
  const SayAbout& sayAbout_;
  std::set<std::string> taken_;
  Generated done_;
};

}  // namespace

Generated generate(const GeneratorPaths& paths, const std::string& output, const SayAbout& sayAbout,
                   const std::function<void(const std::string&)>& say) {
  std::string problem;
  // A store that cannot be trusted leaves every job's state unknown: none is loaded.
  const std::optional<Overrides> overrides = readOverrides(paths.overrides, problem);
  if (!overrides) {
    say(problem + "; no job is loaded at boot");
    return {};
  }
  if (!host::isDirectory(paths.daemons)) return {};
  Generator generator(paths, output, sayAbout);
  for (const std::string& list : listsAt(paths.daemons)) generator.add(list, *overrides);
  return generator.done();
}

}  // namespace launchctl
