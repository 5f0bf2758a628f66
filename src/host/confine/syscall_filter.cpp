#include "host/confine/syscall_filter.h"

#include <stdio.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <seccomp.h>

namespace host {

void SyscallFilter::ContextRelease::operator()(void* context) const { seccomp_release(context); }

SyscallFilter::SyscallFilter(bool withSanitizers) : context_(seccomp_init(SCMP_ACT_KILL_PROCESS)) {
  // A call through another architecture's numbering (int 0x80, x32's) ends the process as well.
  // A binary tree of the calls: the kernel checks each call number against the program when it
  // loads it, which costs far less over a tree's short paths than over one long list.
  if (!context_ ||
      seccomp_attr_set(context_.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) != 0 ||
      seccomp_attr_set(context_.get(), SCMP_FLTATR_CTL_OPTIMIZE, 2) != 0) {
    spoiled_ = true;
  }
  if (withSanitizers) add(filter_rules::kSanitizers);
}

SyscallFilter& SyscallFilter::allow(const char* name) { return allow(name, {}); }

SyscallFilter& SyscallFilter::allow(const char* name,
                                    std::initializer_list<ArgumentIs> conditions) {
  CallRule rule{name};
  if (conditions.size() > rule.conditions.size()) {
    spoiled_ = true;
    return *this;
  }
  for (const ArgumentIs& c : conditions) rule.conditions[rule.conditionCount++] = c;
  addRule(rule);
  return *this;
}

SyscallFilter& SyscallFilter::fail(const char* name, int error) {
  addRule({.name = name, .error = error});
  return *this;
}

SyscallFilter& SyscallFilter::add(std::span<const CallRule> rules) {
  for (const CallRule& rule : rules) addRule(rule);
  return *this;
}

void SyscallFilter::addRule(const CallRule& rule) {
  const int call = seccomp_syscall_resolve_name(std::string(rule.name).c_str());
  if (!context_ || call == __NR_SCMP_ERROR || rule.conditionCount > rule.conditions.size()) {
    spoiled_ = true;
    return;
  }
  std::array<scmp_arg_cmp, 2> compare{};
  for (unsigned i = 0; i < rule.conditionCount; ++i) {
    const ArgumentIs& c = rule.conditions[i];
    compare[i] = {c.index, SCMP_CMP_MASKED_EQ, c.mask, c.value};
  }
  const uint32_t action =
      rule.error == 0 ? SCMP_ACT_ALLOW : SCMP_ACT_ERRNO(static_cast<uint32_t>(rule.error));
  if (seccomp_rule_add_array(context_.get(), action, call, rule.conditionCount, compare.data()) !=
      0) {
    spoiled_ = true;
  }
}

std::optional<std::vector<BpfInstruction>> SyscallFilter::bpf() const {
  if (spoiled_) return std::nullopt;
  // libseccomp writes the program to a descriptor: a file nobody else can open.
  std::FILE* file = ::tmpfile();
  if (file == nullptr) return std::nullopt;
  // A tracer that makes a call fail (strace's fault injection, as the tests use it) turns the
  // call's number into -1, which the kernel then skips; the filter, which sees the number after
  // the tracer, lets that pass instead of ending the process. A call -1 does nothing.
  constexpr uint32_t kSkippedCall = 0xffffffff;
  constexpr std::size_t kSkipped = 3;
  std::vector<BpfInstruction> program = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, offsetof(seccomp_data, nr)},
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, kSkippedCall},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW},
  };
  if (seccomp_export_bpf(context_.get(), ::fileno(file)) == 0 && std::fflush(file) == 0 &&
      ::lseek(::fileno(file), 0, SEEK_SET) == 0) {
    BpfInstruction in{};
    while (::read(::fileno(file), &in, sizeof in) == static_cast<ssize_t>(sizeof in)) {
      program.push_back(in);
    }
  }
  (void)std::fclose(file);
  if (program.size() <= kSkipped) return std::nullopt;
  return program;
}

bool SyscallFilter::load() {
  // libseccomp sets no_new_privs before it loads (its default, SCMP_FLTATR_CTL_NNP).
  return !spoiled_ && seccomp_load(context_.get()) == 0;
}

}  // namespace host
