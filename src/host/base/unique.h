// unique_ptr with a C release function, so a C handle is owned the moment it exists.
#pragma once

#include <memory>

namespace host {

template <auto Free>
struct Deleter {
  void operator()(auto* p) const { Free(p); }
};
template <class T, auto Free>
using Unique = std::unique_ptr<T, Deleter<Free>>;

}  // namespace host
