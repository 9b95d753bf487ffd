#pragma once
// libconsole_link loaded as a host loads it, its exports resolved by name.

#include <dlfcn.h>

namespace test_support {

class LoadedLibrary {
 public:
  // Kept mapped after dlclose, as a host keeps it: its process-wide state lives until the exit.
  LoadedLibrary()
      : handle_(dlopen(CORVEL_BINARY_DIR "/console_link/libconsole_link.so",
                       RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {}
  ~LoadedLibrary() {
    if (handle_) dlclose(handle_);
  }
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  void* handle() const { return handle_; }
  // True while every export resolved so far was found.
  bool ok() const { return handle_ && resolved_; }

  // Resolves one export into a function pointer of its type (null when it is missing).
  template <typename F>
  void resolve(F& function, const char* name) {
    function = handle_ ? reinterpret_cast<F>(dlsym(handle_, name)) : nullptr;
    resolved_ = resolved_ && function != nullptr;
  }

 private:
  void* handle_;
  bool resolved_ = true;
};

}  // namespace test_support
