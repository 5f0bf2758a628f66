// quon-filter-compiler OUT: writes the BPF programs of every filter in filter_rules.h, as built
// by libseccomp, into the C++ source OUT, which the helper is built with. Run by the build; the
// helper then needs no libseccomp, and pays no probing or compiling at run time.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "host/confine/filter_rules.h"
#include "host/confine/syscall_filter.h"

namespace {

std::string arrayName(std::size_t index) { return "kFilter" + std::to_string(index); }

bool writeSource(std::FILE* out) {
  (void)std::fputs(
      "// Written by quon-filter-compiler from host/confine/filter_rules.h at build time.\n"
      "#include <array>\n\n#include \"host/confine/compiled_filters.h\"\n\nnamespace host {\n"
      "namespace {\n\n",
      out);
  for (std::size_t i = 0; i < host::kFilterDefinitions.size(); ++i) {
    const host::FilterDefinition& definition = host::kFilterDefinitions[i];
    if (static_cast<std::size_t>(definition.id) != i) return false;
    host::SyscallFilter filter;
    filter.add(definition.base).add(definition.extra);
    const std::optional<std::vector<host::BpfInstruction>> program = filter.bpf();
    if (!program) {
      (void)std::fprintf(stderr, "quon-filter-compiler: filter \"%.*s\" does not compile\n",
                         static_cast<int>(definition.name.size()), definition.name.data());
      return false;
    }
    (void)std::fprintf(out, "// %.*s: %zu instructions\nconstexpr BpfInstruction %s[] = {\n",
                       static_cast<int>(definition.name.size()), definition.name.data(),
                       program->size(), arrayName(i).c_str());
    for (const host::BpfInstruction& in : *program) {
      (void)std::fprintf(out, "    {0x%04x, %u, %u, 0x%08x},\n", in.code, in.jt, in.jf, in.k);
    }
    (void)std::fputs("};\n\n", out);
  }
  (void)std::fputs("}  // namespace\n\n", out);
  (void)std::fprintf(out,
                     "extern const std::array<BpfProgram, %zu> kCompiledFilters;\n"
                     "const std::array<BpfProgram, %zu> kCompiledFilters = {{\n",
                     host::kFilterDefinitions.size(), host::kFilterDefinitions.size());
  for (std::size_t i = 0; i < host::kFilterDefinitions.size(); ++i) {
    (void)std::fprintf(out, "    BpfProgram(%s),\n", arrayName(i).c_str());
  }
  (void)std::fputs("}};\n\n}  // namespace host\n", out);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    (void)std::fputs("usage: quon-filter-compiler OUT.cpp\n", stderr);
    return 2;
  }
  const std::string temporary = std::string(argv[1]) + ".new";
  std::FILE* out = std::fopen(temporary.c_str(), "w");
  if (out == nullptr) return 1;
  // A write that failed on the way shows in the stream's error flag.
  const bool written = writeSource(out) && std::ferror(out) == 0;
  if (std::fclose(out) != 0 || !written || std::rename(temporary.c_str(), argv[1]) != 0) {
    (void)std::remove(temporary.c_str());
    return 1;
  }
  return 0;
}
