// Opening addresses and paths through GIO, in a temporary HOME whose default browser and file
// opener are small scripts recording what they are given.
#include "CorvelMacNative/platform/desktop/web/gio_workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/test_support/temp_folder.h"

namespace {

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary HOME, made before anything reads the user's folders (GLib keeps them once read).
struct FakeDesktop {
  test_support::TempFolder home;
  std::string browserLog = home.file("browser.log");
  std::string openerLog = home.file("opener.log");

  FakeDesktop() {
    const std::string apps = home.file("data/applications");
    std::filesystem::create_directories(apps);
    std::filesystem::create_directories(home.file("config"));
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", home.file("data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", home.file("config").c_str(), 1);
    // Each handler appends every argument it was given, one a line.
    writeFile(home.file("record-browser"),
              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + browserLog + "'\n", 0755);
    writeFile(home.file("record-opener"),
              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + openerLog + "'\n", 0755);
    writeFile(apps + "/fake-browser.desktop",
              "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" + home.file("record-browser") +
                  " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    writeFile(apps + "/fake-opener.desktop", "[Desktop Entry]\nType=Application\nName=Fake opener\nExec=" +
                                                 home.file("record-opener") + " %f\nMimeType=text/plain;\n");
    writeFile(home.file("config/mimeapps.list"),
              "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
              "x-scheme-handler/https=fake-browser.desktop\ntext/plain=fake-opener.desktop\n");
  }
};

FakeDesktop& desktop() {
  static FakeDesktop made;
  return made;
}
// Made before main, so before GLib first reads the environment.
[[maybe_unused]] FakeDesktop& early = desktop();

// Waits (10 s at most) until the log holds `lines` lines; returns them.
std::vector<std::string> linesOf(const std::string& path, std::size_t lines) {
  std::vector<std::string> out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    out.clear();
    std::istringstream text(readFile(path));
    for (std::string line; std::getline(text, line);) out.push_back(line);
    if (out.size() >= lines) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return out;
}

TEST(GioWorkspace, AddressesGoToTheDefaultBrowserAndPathsToTheirOpenerNeverThroughAShell) {
  FakeDesktop& fake = desktop();
  platform::WorkspaceLauncher& workspace = platform::desktop::gioWorkspaceLauncher();
  const std::string odd = fake.home.file("a note; $(touch pwned) `id`.txt");
  writeFile(odd, "text");

  // Refused first, so the later launches show that nothing of theirs came through.
  EXPECT_FALSE(workspace.openPath(""));
  EXPECT_FALSE(workspace.openPath("http://127.0.0.1/x"));  // a path, not an address: no such file
  EXPECT_FALSE(workspace.openUrl(*platform::Url::parse("corvel-unhandled:thing")));

  EXPECT_TRUE(workspace.openPath(odd));
  EXPECT_TRUE(workspace.openUrl(*platform::Url::parse("http://127.0.0.1:9/page?q=1#top")));

  EXPECT_EQ(linesOf(fake.openerLog, 1), std::vector<std::string>{odd});
  EXPECT_EQ(linesOf(fake.browserLog, 1), std::vector<std::string>{"http://127.0.0.1:9/page?q=1#top"});
  EXPECT_FALSE(std::filesystem::exists(fake.home.file("pwned")));
}

}  // namespace
