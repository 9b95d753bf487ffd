// libconsole_link as the host process loads it: dlopen, then each export the demo calls resolved
// by its name. Nothing links against the library; its public header only gives the types.
#pragma once

#include <string>

#include "console_link/include/console_link.h"

class ConsoleLinkLibrary {
 public:
  ConsoleLinkLibrary() = default;
  ~ConsoleLinkLibrary();
  ConsoleLinkLibrary(const ConsoleLinkLibrary&) = delete;
  ConsoleLinkLibrary& operator=(const ConsoleLinkLibrary&) = delete;

  // Loads the library at path and resolves every export below. False with a message when the
  // library cannot be loaded or an export is missing.
  bool open(const std::string& path, std::string* error);

  decltype(&h01) version = nullptr;
  decltype(&h03) scan = nullptr;
  decltype(&h04) pair = nullptr;
  decltype(&h05) wake = nullptr;
  decltype(&h06) sessionStart = nullptr;
  decltype(&h08) sessionRequestKeyFrame = nullptr;
  decltype(&h09) sessionStatus = nullptr;
  decltype(&h13) sessionCopyFrame = nullptr;
  decltype(&h14) sessionPullAudio = nullptr;
  decltype(&h15) sessionSetPad = nullptr;
  decltype(&h16) sessionStandby = nullptr;
  decltype(&h17) sessionStop = nullptr;
  decltype(&h26) decoderCreate = nullptr;
  decltype(&h27) decoderDecode = nullptr;
  decltype(&h28) decoderCopyPicture = nullptr;
  decltype(&h29) decoderDestroy = nullptr;

 private:
  void* handle_ = nullptr;
};
