// The Studio page's alert, confirmation and file chooser, the host's save panel and "open_path",
// and the gamepad monitor that launch starts.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvelMacNative/platform/api/system/workspace.h"
#include "CorvelMacNative/platform/api/text/file_url.h"
#include "CorvelMacNative/platform/api/windows/dialogs.h"
#include "CorvelMacNative/platform/standin/web_engine_stand_in.h"
#include "CorvelMacNative/tests/gamepad_events.h"
#include "CorvelMacNative/tests/launched_studio.h"
#include "testing/test_support/temp_folder.h"

namespace {

using gamepad_test::Events;
using gamepad_test::eventsOf;
using nlohmann::json;
using platform::DialogAnswer;
using platform::DialogKind;
using platform::PresentedDialog;

// Builds the event the host expects after a save panel. The cases below pair a cancel with an
// empty path, while an empty path alone does not mean cancelled.
json saveDone(std::int64_t reqId, const std::string& path, bool cancelled) {
  return {{"event", "save_file_panel_done"}, {"reqId", reqId}, {"path", path}, {"cancelled", cancelled}};
}

class StudioPageBridge : public ::testing::Test, protected LaunchedStudio {
 protected:
  // Dialogs are added in the order they were shown and are not removed, so back() is the latest
  // one.
  const std::vector<PresentedDialog>& dialogs() const { return application.dialogs().presented(); }
  // The answer has to be queued before the dialog is opened, because a modal one takes it during
  // the call. A panel that finds no queued answer counts as cancelled.
  void answer(int response, std::vector<std::string> paths = {}) {
    application.dialogs().queueAnswer(DialogAnswer{response, std::move(paths)});
  }
  // Runs one command line on the main queue, with what it left there.
  Events command(const std::string& line) {
    return eventsOf([&] {
      // The line is parsed as the host would send it, and its own "cmd" value selects the command,
      // so the name and the arguments cannot differ.
      delegate->commandDispatcher(json::parse(line)["cmd"], json::parse(line));
      // A sheet delivers its answer through the main queue. Without this run the event would not
      // be written before eventsOf stops collecting.
      queue.runPending();
    });
  }
  platform::WebView& web() { return *delegate->webView; }

  test_support::TempFolder folder;
};

TEST_F(StudioPageBridge, SavePanelWithoutKeysIsASheetOnTheStudioWindowAndReportsTheCancel) {
  // Neither an id nor an answer is given, so the event carries id 0 and reports a cancel.
  EXPECT_EQ(command(R"({"cmd":"save_file_panel"})"), Events{saveDone(0, "", true)});
  ASSERT_EQ(dialogs().size(), 1u);
  const PresentedDialog& panel = dialogs()[0];
  EXPECT_EQ(panel.kind, DialogKind::savePanel);
  EXPECT_EQ(panel.title, "Lưu tệp");
  EXPECT_EQ(panel.nameFieldValue, "export.txt");
  EXPECT_TRUE(panel.canCreateDirectories);
  EXPECT_FALSE(panel.extensionHidden);
  EXPECT_EQ(panel.directory, std::nullopt);
  EXPECT_TRUE(panel.asSheet);
  EXPECT_EQ(panel.sheetWindow, delegate->mainWindow.get());
  EXPECT_TRUE(delegate->mainWindow->isKeyWindow());
}

TEST_F(StudioPageBridge, SavePanelAnswers) {
  // The space, the accents and the # would change if the path were passed on as an encoded URL.
  // The event must hold the path exactly as it was chosen.
  const std::string chosen = folder.path() + "/thư mục/bản dịch #1.txt";
  struct Case {
    std::optional<DialogAnswer> answer;
    json expected;
  };
  // The button decides and not the path: a cancel drops the file that came with it, and OK without
  // a file is still reported as not cancelled. The last case queues no answer and ends like a
  // cancel.
  const Case cases[] = {
      {DialogAnswer{platform::kPanelOk, {chosen}}, saveDone(7, chosen, false)},
      {DialogAnswer{platform::kPanelOk, {}}, saveDone(7, "", false)},  // OK without a file
      {DialogAnswer{platform::kPanelCancel, {chosen}}, saveDone(7, "", true)},
      {std::nullopt, saveDone(7, "", true)},
  };
  for (const Case& c : cases) {
    if (c.answer) application.dialogs().queueAnswer(*c.answer);
    EXPECT_EQ(command(R"({"cmd":"save_file_panel","reqId":7,"title":"Xuất","defaultName":"a.srt"})"),
              Events{c.expected});
    EXPECT_EQ(dialogs().back().title, "Xuất");
    EXPECT_EQ(dialogs().back().nameFieldValue, "a.srt");
  }
}

TEST_F(StudioPageBridge, SavePanelIsModalWhileTheStudioWindowIsMiniaturised) {
  delegate->mainWindow->miniaturize();
  // Queued before the call, since the modal panel reads it while presentSaveFilePanel is still
  // running.
  answer(platform::kPanelOk, {"/tmp/out.txt"});
  // Modal: the answer is there before anything else on the main queue runs.
  const Events events = eventsOf([&] { delegate->presentSaveFilePanel(3, "export.txt", "Lưu tệp", ""); });
  EXPECT_EQ(events, Events{saveDone(3, "/tmp/out.txt", false)});
  EXPECT_FALSE(dialogs().back().asSheet);
}

TEST_F(StudioPageBridge, SavePanelStartsOnlyInAnExistingFolder) {
  const std::string file = folder.path() + "/notes.txt";
  std::ofstream(file) << "x";
  struct Case {
    std::string directory;
    std::optional<std::string> startsIn;
  };
  // A path to a file and a path that does not exist both leave the panel without a starting
  // folder; the command itself still shows the panel.
  const Case cases[] = {
      {folder.path(), folder.path()}, {file, std::nullopt}, {folder.path() + "/missing", std::nullopt}};
  for (const Case& c : cases) {
    // The command is built as JSON and then dumped so that any character in the temporary path is
    // escaped correctly.
    command(json{{"cmd", "save_file_panel"}, {"directory", c.directory}}.dump());
    EXPECT_EQ(dialogs().back().directory, c.startsIn) << c.directory;
  }
}

TEST_F(StudioPageBridge, AlertAndConfirmation) {
  EXPECT_TRUE(platform::standInEngine(web()).pageAlert("Đã lưu"));
  ASSERT_EQ(dialogs().size(), 1u);
  EXPECT_EQ(dialogs()[0].kind, DialogKind::alert);
  EXPECT_EQ(dialogs()[0].messageText, "Tessavane");
  EXPECT_EQ(dialogs()[0].informativeText, "Đã lưu");
  EXPECT_EQ(dialogs()[0].buttons, std::vector<std::string>{"OK"});
  EXPECT_FALSE(dialogs()[0].asSheet);

  struct Case {
    int response;
    bool confirmed;
  };
  // Only the first button confirms. Any other code listed here, including one that belongs to no
  // button, counts as a refusal.
  const Case cases[] = {{platform::kAlertFirstButton, true},
                        {platform::kAlertSecondButton, false},
                        {platform::kAlertThirdButton, false},
                        {-1000, false}};  // closed another way
  for (const Case& c : cases) {
    answer(c.response);
    EXPECT_EQ(platform::standInEngine(web()).pageConfirm("Xóa?"), c.confirmed) << c.response;
    EXPECT_EQ(dialogs().back().messageText, "Tessavane");
    EXPECT_EQ(dialogs().back().informativeText, "Xóa?");
    EXPECT_EQ(dialogs().back().buttons, (std::vector<std::string>{"Đồng ý", "Hủy"}));
  }
}

TEST_F(StudioPageBridge, FileChooserIsASheetWithWhatThePageAllows) {
  struct Case {
    platform::OpenPanelParameters parameters;
    std::optional<DialogAnswer> answer;
    std::optional<std::vector<std::string>> chosen;
  };
  // With multiple selection off, only the first of the two answered files reaches the page. A
  // cancel gives no list even though a path came with it, and so does a panel without an answer.
  const Case cases[] = {
      {{false, false}, DialogAnswer{platform::kPanelOk, {"/tmp/a.png", "/tmp/b.png"}}, {{"/tmp/a.png"}}},
      {{true, true},
       DialogAnswer{platform::kPanelOk, {"/tmp/a.png", "/tmp/dir"}},
       {{"/tmp/a.png", "/tmp/dir"}}},
      {{true, false}, DialogAnswer{platform::kPanelCancel, {"/tmp/a.png"}}, std::nullopt},
      {{false, true}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.answer) application.dialogs().queueAnswer(*c.answer);
    // The outer optional tells whether the page was answered at all, the inner one whether it got
    // files. A cancel must still call back, with an empty inner value, or the page would go on
    // waiting.
    std::optional<std::optional<std::vector<platform::Url>>> received;
    delegate->runOpenPanel(
        web(), c.parameters, platform::FrameInfo{},
        [&](std::optional<std::vector<platform::Url>> urls) { received = std::move(urls); });
    queue.runPending();
    ASSERT_TRUE(received.has_value());
    std::optional<std::vector<std::string>> paths;
    if (*received) {
      paths.emplace();
      // A URL that is not a file path becomes "?", which matches none of the expected paths and so
      // fails the comparison.
      for (const auto& url : **received) paths->push_back(platform::filePathOfUrl(url).value_or("?"));
    }
    EXPECT_EQ(paths, c.chosen);
    const PresentedDialog& panel = dialogs().back();
    EXPECT_EQ(panel.kind, DialogKind::openPanel);
    EXPECT_TRUE(panel.asSheet);
    EXPECT_TRUE(panel.canChooseFiles);
    EXPECT_EQ(panel.allowsMultipleSelection, c.parameters.allowsMultipleSelection);
    EXPECT_EQ(panel.canChooseDirectories, c.parameters.allowsDirectories);
  }
}

TEST_F(StudioPageBridge, SubFramesGetAnAnswerWithoutAPanel) {
  const platform::FrameInfo embed{false, {}};
  // This answer would confirm if a dialog took it. The confirmation below still returns false, so
  // the sub-frame's request is refused without asking the user.
  answer(platform::kAlertFirstButton);
  EXPECT_TRUE(platform::standInEngine(web()).pageAlert("x", embed));
  EXPECT_EQ(platform::standInEngine(web()).pageConfirm("x", embed), false);
  // Files are waiting for a panel to hand them over, so the empty result shows that no panel was
  // run for the embedded frame.
  answer(platform::kPanelOk, {"/etc/passwd"});
  const auto chosen = platform::standInEngine(web()).pageOpenPanel({true, true}, embed);
  ASSERT_TRUE(chosen.has_value());    // answered at once
  EXPECT_FALSE(chosen->has_value());  // with no files
  EXPECT_TRUE(dialogs().empty());
}

TEST_F(StudioPageBridge, OpenPathHandsTheTextToTheWorkspaceAsAPath) {
  command(R"({"cmd":"open_path"})");
  command(R"({"cmd":"open_path","path":""})");
  command(R"({"cmd":"open_path","path":7})");
  command(R"({"cmd":"open_path","path":"/no/such/file.txt"})");
  command(R"({"cmd":"open_path","path":"http://127.0.0.1/x"})");
  const platform::Workspace& workspace = application.workspace();
  // A missing path, an empty one and a number are ignored. A file that does not exist is still
  // handed over, and text that looks like a web address is treated as a path, so it does not
  // appear among the opened URLs.
  EXPECT_EQ(workspace.openedPaths(), (std::vector<std::string>{"/no/such/file.txt", "http://127.0.0.1/x"}));
  EXPECT_TRUE(workspace.openedUrls().empty());
}

TEST_F(StudioPageBridge, LaunchStartsTheGamepadMonitor) {
  EXPECT_TRUE(controllers.shouldMonitorBackgroundEvents());
  const Events events = eventsOf([&] {
    auto pad = controllers.connect(platform::GamepadKind::dualSense);
    auto values = platform::restingValues(platform::GamepadKind::dualSense);
    values.buttonA = true;
    pad->setValues(values);
    // The empty job returns only when the gamepad queue has reached it, so the button change
    // queued before it has been handled by then.
    delegate->gamepadMonitor.gamepadQueue->sync([] {});
  });
  // Has to stop the test when there are no events, because back() on an empty list is undefined.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), gamepad_test::state(1));
}

TEST(StudioPageBridgeBeforeLaunch, FileChooserWithoutAStudioWindowIsModal) {
  platform::MainQueue queue;
  platform::Application application(queue, {testScreen(1920, 1080)});
  platform::ModelGameControllers controllers;
  studio::DaemonServices services;
  services.controllers = &controllers;
  // The delegate is built directly and never launched, so there is no Studio window that a sheet
  // could be attached to.
  const auto delegate = std::make_shared<studio::StudioAppDelegate>(
      *platform::Url::parse("http://127.0.0.1:9/"), application, services);
  platform::WebView page({0, 0, 100, 100}, {});
  application.dialogs().queueAnswer(DialogAnswer{platform::kPanelOk, {"/tmp/a.png"}});
  std::optional<std::optional<std::vector<platform::Url>>> received;
  // The main queue is not run after this call, unlike in the sheet test, so the answer can come
  // only from a modal panel.
  delegate->runOpenPanel(page, {}, platform::FrameInfo{}, [&](auto urls) { received = std::move(urls); });
  ASSERT_TRUE(received && *received);  // answered before the call returned
  ASSERT_EQ((*received)->size(), 1u);
  EXPECT_EQ(platform::filePathOfUrl((**received)[0]), "/tmp/a.png");
  EXPECT_FALSE(application.dialogs().presented().back().asSheet);
}

}  // namespace
