// System-call allow-lists built with libseccomp, for the build-time filter compiler and for the
// tests: the helper itself loads only the programs compiled from filter_rules.h
// (compiled_filters.h). Once loaded, any call the list does not name ends the whole process
// with SIGSYS, and the list holds for every process the caller starts afterwards.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "host/confine/compiled_filters.h"
#include "host/confine/filter_rules.h"

namespace host {

class SyscallFilter {
 public:
  // An empty list for x86-64 that ends the process on a call of any other numbering (i386,
  // x32). `withSanitizers`: it already holds what the sanitizers' runtime calls on its own.
  explicit SyscallFilter(bool withSanitizers = kSanitizedBuild);
  SyscallFilter(const SyscallFilter&) = delete;
  SyscallFilter& operator=(const SyscallFilter&) = delete;

  // Allows the call `name` ("read", "openat", as <sys/syscall.h> names them), with any
  // arguments, or only where every condition holds (several rules for one call: any may
  // match). An unknown name spoils the list: load() and bpf() then fail.
  SyscallFilter& allow(const char* name);
  SyscallFilter& allow(const char* name, std::initializer_list<ArgumentIs> conditions);
  // Makes `name` fail with `error` instead of ending the process.
  SyscallFilter& fail(const char* name, int error);
  SyscallFilter& add(std::span<const CallRule> rules);

  // The list as a BPF program for seccomp; none when it is spoiled.
  [[nodiscard]] std::optional<std::vector<BpfInstruction>> bpf() const;
  // Sets no_new_privs and loads the list into the calling thread, for good. False when any
  // step failed, nothing loaded then.
  [[nodiscard]] bool load();

 private:
  // libseccomp's scmp_filter_ctx, released through that library.
  struct ContextRelease {
    void operator()(void* context) const;
  };
  void addRule(const CallRule& rule);
  std::unique_ptr<void, ContextRelease> context_;
  bool spoiled_ = false;
};

}  // namespace host
