// Libraries that only some commands need, loaded when one of those commands first asks for
// them: every shared object mapped at start-up costs each run of the helper its page faults,
// whatever the command.
#pragma once

namespace host {

class SharedLibrary {
 public:
  // Loads the library by its soname through the system's library search, binding all of its
  // symbols at once and keeping them to itself. The loader ignores LD_LIBRARY_PATH and the
  // like in a privileged start, as it does for the libraries the helper is linked with.
  // Failing to load is silent: the library is then simply absent.
  explicit SharedLibrary(const char* soname);
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  [[nodiscard]] bool loaded() const { return handle_ != nullptr; }
  // Points `fn` at the library's function `name`; false when it has none.
  template <class Fn>
  [[nodiscard]] bool bind(const char* name, Fn*& fn) const {
    fn = reinterpret_cast<Fn*>(address(name));
    return fn != nullptr;
  }

 private:
  [[nodiscard]] void* address(const char* name) const;
  void* handle_;  // never closed: what it provides is used until the process ends
};

}  // namespace host
