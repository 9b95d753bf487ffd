// Opening addresses and paths through GIO, in a temporary HOME whose default browser and file
// opener are small scripts recording what they are given.
#include "CorvelMacNative/platform/desktop/web/gio_workspace.h"

#include <gtest/gtest.h>

#include "CorvelMacNative/tests/desktop_web/fake_desktop_handlers.h"

namespace {

using web_test::logLines;

web_test::FakeDesktopHandlers& handlers() {
  static web_test::FakeDesktopHandlers made;
  return made;
}
// Installed before main, so before GLib first reads the environment.
[[maybe_unused]] const bool installed = (handlers().install(), true);

TEST(GioWorkspace, AddressesGoToTheDefaultBrowserAndPathsToTheirOpenerNeverThroughAShell) {
  web_test::FakeDesktopHandlers& fake = handlers();
  platform::WorkspaceLauncher& workspace = platform::desktop::gioWorkspaceLauncher();
  const std::string odd = fake.home.file("a note; $(touch pwned) `id`.txt");
  web_test::writeFile(odd, "text");

  // Refused first, so the later launches show that nothing of theirs came through.
  EXPECT_FALSE(workspace.openPath(""));
  EXPECT_FALSE(workspace.openPath("http://127.0.0.1/x"));  // a path, not an address: no such file
  EXPECT_FALSE(workspace.openUrl(*platform::Url::parse("corvel-unhandled:thing")));

  EXPECT_TRUE(workspace.openPath(odd));
  EXPECT_TRUE(workspace.openUrl(*platform::Url::parse("http://127.0.0.1:9/page?q=1#top")));

  EXPECT_EQ(logLines(fake.openerLog, 1), std::vector<std::string>{odd});
  EXPECT_EQ(logLines(fake.browserLog, 1), std::vector<std::string>{"http://127.0.0.1:9/page?q=1#top"});
  EXPECT_FALSE(std::filesystem::exists(fake.home.file("pwned")));
}

}  // namespace
