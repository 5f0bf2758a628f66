// The system-call filters of filter_rules.h, compiled into BPF when the helper was built, and
// their loading: no_new_privs, then seccomp's filter mode. Nothing is built at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "host/confine/filter_rules.h"

namespace host {

// The layout of the kernel's struct sock_filter.
struct BpfInstruction {
  uint16_t code;
  uint8_t jt;
  uint8_t jf;
  uint32_t k;
};
using BpfProgram = std::span<const BpfInstruction>;

// Whether this build carries the sanitizers' runtime, whose own calls its filters allow.
#ifdef QUON_SANITIZED
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// The program compiled from filterDefinition(id).
[[nodiscard]] BpfProgram compiledFilter(FilterId id);

// Sets no_new_privs and loads `program` into the calling thread, for good: it then holds for
// every process the thread starts. False when the kernel refused a step (nothing loaded then,
// though no_new_privs may be set).
[[nodiscard]] bool loadBpf(BpfProgram program);
[[nodiscard]] inline bool loadFilter(FilterId id) { return loadBpf(compiledFilter(id)); }

}  // namespace host
