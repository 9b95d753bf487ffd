#pragma once
// A temporary HOME whose default browser (http, https) and file opener (text/plain) are small
// scripts appending each argument they are given, one a line, to a log of their own. environment()
// gives the variables that point a program at it; install() sets them in this process (before
// GLib first reads the user's folders, which it keeps once read).
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_support/subprocess.h"
#include "testing/test_support/temp_folder.h"

namespace web_test {

inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct FakeDesktopHandlers {
  test_support::TempFolder home;
  std::string browserLog = home.file("browser.log");
  std::string openerLog = home.file("opener.log");

  FakeDesktopHandlers() {
    const std::string apps = home.file("data/applications");
    std::filesystem::create_directories(apps);
    std::filesystem::create_directories(home.file("config"));
    for (const auto& [name, log] :
         {std::pair{"record-browser", browserLog}, std::pair{"record-opener", openerLog}}) {
      writeFile(home.file(name),
                "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + log + "'\n", 0755);
    }
    writeFile(apps + "/fake-browser.desktop",
              "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" + home.file("record-browser") +
                  " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    writeFile(apps + "/fake-opener.desktop", "[Desktop Entry]\nType=Application\nName=Fake opener\nExec=" +
                                                 home.file("record-opener") + " %f\nMimeType=text/plain;\n");
    writeFile(home.file("config/mimeapps.list"),
              "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
              "x-scheme-handler/https=fake-browser.desktop\ntext/plain=fake-opener.desktop\n");
  }

  std::map<std::string, std::string> environment() const {
    return {{"HOME", home.path()},
            {"XDG_DATA_HOME", home.file("data")},
            {"XDG_CONFIG_HOME", home.file("config")}};
  }
  void install() const {
    for (const auto& [name, value] : environment()) setenv(name.c_str(), value.c_str(), 1);
  }
};

// The lines of a log once it holds at least `count` (10 s at most); 0 reads it as it is.
inline std::vector<std::string> logLines(const std::string& path, std::size_t count) {
  std::vector<std::string> lines;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    lines.clear();
    std::istringstream text(readFile(path));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    if (lines.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return lines;
}

// How the tests start the daemon as the desktop's program on the display, in the handlers' HOME.
inline test_support::SubprocessOptions desktopDaemonOptions(const FakeDesktopHandlers& handlers,
                                                            const std::string& display) {
  test_support::SubprocessOptions options;
  options.environment = handlers.environment();
  options.environment["DISPLAY"] = display;
  options.environment["CORVEL_PLATFORM"] = "desktop";
  // The test's X server has no accessibility bus.
  options.environment["GTK_A11Y"] = "none";
  options.environment["GSETTINGS_BACKEND"] = "memory";
  options.unset = {"CORVEL_PLATFORM_SCENE"};
  return options;
}

}  // namespace web_test
