// System-call allow-lists (seccomp, through libseccomp): once loaded, any call the list does
// not name ends the whole process with SIGSYS, and the list holds for every process the
// caller starts afterwards.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>

namespace host {

// A condition on one argument of a call: (argument & mask) == value.
struct ArgumentIs {
  unsigned index;
  uint64_t value;
  uint64_t mask = ~uint64_t{0};
};

class SyscallFilter {
 public:
  // An empty list; in the sanitizer build it already holds what the sanitizers' runtime calls
  // on its own (allocations, reports), which the plain build never needs.
  SyscallFilter();
  SyscallFilter(const SyscallFilter&) = delete;
  SyscallFilter& operator=(const SyscallFilter&) = delete;

  // Allows the call `name` ("read", "openat", as <sys/syscall.h> names them), with any
  // arguments, or only where every condition holds (several rules for one call: any may
  // match). An unknown name spoils the list: load() then fails.
  SyscallFilter& allow(const char* name);
  SyscallFilter& allow(const char* name, std::initializer_list<ArgumentIs> conditions);
  // Makes `name` fail with `error` instead of ending the process: for calls that the C library
  // tries and can do without.
  SyscallFilter& fail(const char* name, int error);

  // Sets no_new_privs and loads the list into the calling thread, for good. False when any
  // step failed, nothing loaded then.
  [[nodiscard]] bool load();

 private:
  // libseccomp's scmp_filter_ctx, released through that library.
  struct ContextRelease {
    void operator()(void* context) const;
  };
  void add(uint32_t action, const char* name, std::initializer_list<ArgumentIs> conditions);
  std::unique_ptr<void, ContextRelease> context_;
  bool spoiled_ = false;
};

}  // namespace host
