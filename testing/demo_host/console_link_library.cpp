#include "testing/demo_host/console_link_library.h"

#include <dlfcn.h>

ConsoleLinkLibrary::~ConsoleLinkLibrary() {
  if (handle_) dlclose(handle_);
}

bool ConsoleLinkLibrary::open(const std::string& path, std::string* error) {
  // Kept mapped after dlclose, as the host keeps it for its whole life: the library's process-wide
  // state (started once, on first use) stays reachable until the process ends.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle_) {
    *error = dlerror();
    return false;
  }
  bool complete = true;
  const auto resolve = [&](auto& function, const char* name) {
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(handle_, name));
    if (!function && complete) {
      *error = path + " does not export " + name;
      complete = false;
    }
  };
  resolve(version, "h01");
  resolve(scan, "h03");
  resolve(pair, "h04");
  resolve(wake, "h05");
  resolve(sessionStart, "h06");
  resolve(sessionRequestKeyFrame, "h08");
  resolve(sessionStatus, "h09");
  resolve(sessionCopyFrame, "h13");
  resolve(sessionPullAudio, "h14");
  resolve(sessionSetPad, "h15");
  resolve(sessionStandby, "h16");
  resolve(sessionStop, "h17");
  resolve(decoderCreate, "h26");
  resolve(decoderDecode, "h27");
  resolve(decoderCopyPicture, "h28");
  resolve(decoderDestroy, "h29");
  return complete;
}
