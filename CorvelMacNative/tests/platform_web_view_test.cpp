#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CorvelMacNative/platform/api/backend_roles.h"
#include "CorvelMacNative/platform/api/system/workspace.h"
#include "CorvelMacNative/platform/api/text/file_url.h"
#include "CorvelMacNative/platform/api/text/url.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/dialogs.h"
#include "CorvelMacNative/platform/api/windows/web_view.h"
#include "CorvelMacNative/platform/api/windows/window.h"
#include "CorvelMacNative/platform/standin/web_engine_stand_in.h"

using namespace platform;

namespace {

// The parse result is dereferenced unchecked, so pass only text that parses.
Url url(const std::string& text) { return *Url::parse(text); }

TEST(FileUrlTest, PathsRoundTripThroughFileUrls) {
  const auto url = fileUrlForPath("/tmp/a b%/é");
  ASSERT_TRUE(url.has_value());
  // The percent sign is escaped too, as %25; left bare, it could be read as the start of an escape
  // on the way back. The é becomes its two UTF-8 bytes, C3 and A9, and the slashes stay.
  EXPECT_EQ(url->text, "file:///tmp/a%20b%25/%C3%A9");
  EXPECT_EQ(filePathOfUrl(*url), "/tmp/a b%/é");
  // A path without a leading slash gives no URL instead of being resolved against some current
  // directory.
  EXPECT_FALSE(fileUrlForPath("relative").has_value());
  EXPECT_FALSE(fileUrlForPath("").has_value());
  // The way back refuses other schemes, and also a file URL that names a host, since its path
  // belongs to another machine.
  EXPECT_FALSE(filePathOfUrl(*Url::parse("http://127.0.0.1/x")).has_value());
  EXPECT_FALSE(filePathOfUrl(*Url::parse("file://server/share")).has_value());
}

// Allows loopback main frames only, answers responses by MIME type and records everything.
struct Delegates : NavigationDelegate, UiDelegate, ScriptMessageHandler {
  std::vector<std::string> log;
  // Holds back action decisions only; responses are still answered at once.
  bool deferDecisions = false;
  // Callbacks in order of arrival. A test may call one late, twice, or after the web view is gone.
  std::vector<std::function<void(NavigationPolicy)>> deferred;

  void decidePolicyForNavigationAction(WebView&, const NavigationAction& action,
                                       std::function<void(NavigationPolicy)> decision) override {
    // A request without a URL gets an empty host and so is cancelled below.
    const std::string host = action.request.url ? action.request.url->host : "";
    // Logged before the deferral check, so held decisions appear too. A missing target frame is
    // written as "sub".
    log.push_back("action " + host +
                  (action.targetFrame && action.targetFrame->isMainFrame ? " main" : " sub"));
    if (deferDecisions) {
      deferred.push_back(decision);
      return;
    }
    decision(host == "127.0.0.1" ? NavigationPolicy::allow : NavigationPolicy::cancel);
  }
  void decidePolicyForNavigationResponse(WebView&, const NavigationResponse& response,
                                         std::function<void(NavigationPolicy)> decision) override {
    log.push_back("response " + response.response.mimeType);
    // A substring match, because the type may carry parameters: "text/html; charset=utf-8" passes
    // and "application/pdf" does not.
    decision(response.response.mimeType.find("html") != std::string::npos ? NavigationPolicy::allow
                                                                          : NavigationPolicy::cancel);
  }
  void didFinishNavigation(WebView&) override { log.push_back("finished"); }
  void runJavaScriptConfirmPanel(WebView&, const std::string& message, const FrameInfo&,
                                 std::function<void(bool)> completion) override {
    log.push_back("confirm " + message);
    completion(true);
  }
  void didReceiveScriptMessage(const ScriptMessage& message) override {
    // dump() without arguments writes compact JSON, so the expected strings have no spaces after
    // colons.
    log.push_back("message " + message.name + " " + message.body.dump());
  }
};

// Member order matters: the queue uses the clock and the application uses the queue. Destruction
// runs in reverse, so the web view goes first.
struct WebViewTest : ::testing::Test {
  VirtualClock clock;
  MainQueue queue{clock};
  Application app{queue};
  std::shared_ptr<Delegates> delegates = std::make_shared<Delegates>();
  std::shared_ptr<WebView> web;

  void SetUp() override {
    WebViewConfiguration configuration;
    // The end script is added before the start script, so the order checked later must come from
    // the injection time and not from the order of adding.
    configuration.userContentController->addUserScript(
        {"window.a = 1;", UserScriptInjectionTime::atDocumentEnd, true});
    configuration.userContentController->addUserScript(
        {"window.b = 2;", UserScriptInjectionTime::atDocumentStart, true});
    web = std::make_shared<WebView>(Rect{0, 0, 800, 600}, configuration);
    web->setNavigationDelegate(delegates);
    web->setUiDelegate(delegates);
  }
};

TEST_F(WebViewTest, LoadsAskTheDelegateForTheActionAndTheResponse) {
  // The delegate answers inside load(), so the view is already loading when the call returns.
  web->load(UrlRequest{url("http://127.0.0.1:9/"), CachePolicy::useProtocolCachePolicy, 60});
  EXPECT_TRUE(web->isLoading());
  // Plays the server's answer: the delegate is asked about this type, and its decision comes back
  // as the result.
  EXPECT_EQ(platform::standInEngine(*web).completeLoad("text/html; charset=utf-8"), NavigationPolicy::allow);
  EXPECT_EQ(web->url()->text, "http://127.0.0.1:9/");
  EXPECT_FALSE(web->isLoading());
  // Document-start scripts run before document-end ones.
  EXPECT_EQ(platform::standInEngine(*web).injectedScripts(),
            (std::vector<std::string>{"window.b = 2;", "window.a = 1;"}));
  EXPECT_EQ(delegates->log, (std::vector<std::string>{"action 127.0.0.1 main",
                                                      "response text/html; charset=utf-8", "finished"}));

  // A cancelled action starts no load; a cancelled response keeps the old page.
  delegates->log.clear();
  web->load(UrlRequest{url("https://example.invalid/")});
  EXPECT_FALSE(web->isLoading());
  web->load(UrlRequest{url("http://127.0.0.1:9/doc.pdf")});
  EXPECT_EQ(platform::standInEngine(*web).completeLoad("application/pdf"), NavigationPolicy::cancel);
  EXPECT_EQ(web->url()->text, "http://127.0.0.1:9/");
  // Still one, from the first page: neither the cancelled action nor the cancelled response counts
  // as finished.
  EXPECT_EQ(platform::standInEngine(*web).finishedNavigations(), 1);
  // Requests are counted even when the delegate cancels them: the first page, the refused host and
  // the PDF.
  EXPECT_EQ(platform::standInEngine(*web).loadRequests().size(), 3u);

  // Sub-frame navigations are decided without touching the main frame.
  NavigationAction sub;
  sub.request.url = url("https://www.youtube.com/embed/x");
  // The false marks a frame that is not the main one.
  sub.targetFrame = FrameInfo{false, sub.request};
  EXPECT_EQ(platform::standInEngine(*web).navigate(sub), NavigationPolicy::cancel);
  EXPECT_FALSE(web->isLoading());

  // Reloading asks for both decisions again, and the finished count goes from one to two.
  web->reload();
  EXPECT_EQ(platform::standInEngine(*web).completeLoad(), NavigationPolicy::allow);
  EXPECT_EQ(platform::standInEngine(*web).finishedNavigations(), 2);
}

TEST_F(WebViewTest, DecisionsGivenLaterStillTakeEffectOnce) {
  delegates->deferDecisions = true;
  web->load(UrlRequest{url("http://127.0.0.1:9/")});
  // Until the delegate answers, no load has begun.
  EXPECT_FALSE(web->isLoading());
  // ASSERT, because the next lines index the first element.
  ASSERT_EQ(delegates->deferred.size(), 1u);
  delegates->deferred[0](NavigationPolicy::allow);
  delegates->deferred[0](NavigationPolicy::cancel);  // a second answer is ignored
  EXPECT_TRUE(web->isLoading());

  // A decision that arrives after the web view is gone does nothing.
  web->load(UrlRequest{url("http://127.0.0.1:9/again")});
  auto late = delegates->deferred.back();
  // The held callback outlives the view, so it must cope with a view that has been destroyed.
  web.reset();
  late(NavigationPolicy::allow);
}

TEST_F(WebViewTest, ScriptsAreRecordedVerbatimAndMessagesReachRegisteredChannels) {
  web->evaluateJavaScript("if (window.f) window.f(true);");
  // A start value that tells "not called yet" apart from a null result.
  nlohmann::json seen = "unset";
  // Supplies the result whatever the script says, so "1 + 1" gives 42: scripts are recorded, not
  // run.
  platform::standInEngine(*web).scriptResult = [](const std::string&) { return nlohmann::json(42); };
  web->evaluateJavaScript(
      "1 + 1", [&](const nlohmann::json& result, const std::optional<std::string>&) { seen = result; });
  EXPECT_EQ(seen, "unset");  // results come on the main queue
  queue.runPending();
  EXPECT_EQ(seen, 42);
  EXPECT_EQ(platform::standInEngine(*web).evaluatedScripts(),
            (std::vector<std::string>{"if (window.f) window.f(true);", "1 + 1"}));

  auto& content = *web->configuration().userContentController;
  // With no handler under that name the message is dropped and the call returns false.
  EXPECT_FALSE(platform::standInEngine(*web).postScriptMessage("corvelPlayer", {{"cmd", "setTitle"}}));
  EXPECT_TRUE(content.addScriptMessageHandler(delegates, "corvelPlayer"));
  // A name holds one handler; a second registration is refused and the first stays in place.
  EXPECT_FALSE(content.addScriptMessageHandler(delegates, "corvelPlayer"));
  EXPECT_TRUE(platform::standInEngine(*web).postScriptMessage("corvelPlayer", {{"cmd", "setTitle"}}));
  content.removeScriptMessageHandler("corvelPlayer");
  EXPECT_FALSE(platform::standInEngine(*web).postScriptMessage("corvelPlayer", {{"cmd", "x"}}));
  // Of the three posts, just the one made while the handler was registered reached the delegate.
  EXPECT_EQ(delegates->log, (std::vector<std::string>{"message corvelPlayer {\"cmd\":\"setTitle\"}"}));
}

TEST_F(WebViewTest, PageDialogsGoToTheUiDelegateOrGetDefaultAnswers) {
  EXPECT_EQ(platform::standInEngine(*web).pageConfirm("Sure?"), true);
  EXPECT_TRUE(platform::standInEngine(*web).pageAlert("Hi"));  // the default delegate answers at once
  // Two optionals are nested here: the outer one tells whether an answer has come, the inner one
  // whether files were chosen.
  const auto chosen = platform::standInEngine(*web).pageOpenPanel({});
  ASSERT_TRUE(chosen.has_value());    // answered at once
  EXPECT_FALSE(chosen->has_value());  // with no files: a cancelled chooser
  EXPECT_EQ(platform::standInEngine(*web).openWindow(NavigationAction{}), nullptr);
  // Delegates overrides the confirm panel alone, so the alert, the chooser and the new window
  // leave no entry.
  EXPECT_EQ(delegates->log, (std::vector<std::string>{"confirm Sure?"}));
}

TEST_F(WebViewTest, DialogsAnswerFromTheScriptAndRecordWhatWasShown) {
  Alert alert;
  alert.messageText = "Tessavane";
  alert.addButton("Yes");
  alert.addButton("No");
  EXPECT_EQ(alert.runModal(app), kAlertFirstButton);  // nothing scripted: first button
  // A queued answer serves one dialog. Once it is used, later dialogs fall back to their defaults.
  app.dialogs().queueAnswer({kAlertSecondButton, {}});
  EXPECT_EQ(alert.runModal(app), kAlertSecondButton);

  Window window(app, {0, 0, 300, 200}, style::titled);
  SavePanel save;
  save.title = "Save";
  save.nameFieldValue = "export.txt";
  app.dialogs().queueAnswer({kPanelOk, {"/tmp/out dir/export.txt"}});
  // Holds a value that shows the completion has not run yet.
  int response = -1;
  save.beginSheetModal(window, [&](int r) { response = r; });
  EXPECT_EQ(response, -1);  // sheets answer on the main queue
  queue.runPending();
  EXPECT_EQ(response, kPanelOk);
  // The space in the directory name survives the trip through a percent-encoded URL.
  EXPECT_EQ(filePathOfUrl(*save.url()), "/tmp/out dir/export.txt");

  SavePanel cancelled;
  // With nothing queued a save panel is cancelled, unlike an alert, which takes its first button.
  EXPECT_EQ(cancelled.runModal(app), kPanelCancel);
  EXPECT_FALSE(cancelled.url().has_value());

  OpenPanel open;
  app.dialogs().queueAnswer({kPanelOk, {"/a", "/b"}});
  EXPECT_EQ(open.runModal(app), kPanelOk);
  EXPECT_EQ(open.urls().size(), 1u);  // one file unless multiple selection is allowed

  const auto& shown = app.dialogs().presented();
  // Two alerts, the save sheet, the cancelled save panel and the open panel, in that order, so
  // index 2 below is the sheet.
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"Yes", "No"}));
  EXPECT_TRUE(shown[2].asSheet);
  EXPECT_EQ(shown[2].sheetWindow, &window);
  EXPECT_EQ(shown[2].nameFieldValue, "export.txt");
}

TEST_F(WebViewTest, WorkspaceRecordsOpenedAddressesPathsAndActivations) {
  // Made active first, so that the later isActive() check shows a real change.
  app.activate(true);
  Workspace& workspace = app.workspace();
  EXPECT_TRUE(workspace.openUrl(url("https://example.invalid/")));
  workspace.setOpenSucceeds(false);
  // The attempt fails but the path is still recorded.
  EXPECT_FALSE(workspace.openPath("/no/such/file"));
  EXPECT_EQ(workspace.openedUrls().size(), 1u);
  EXPECT_EQ(workspace.openedPaths(), (std::vector<std::string>{"/no/such/file"}));

  // An application that is not in the running list cannot be activated, and the failed try is not
  // recorded.
  EXPECT_FALSE(workspace.activateApplication(4242, true));
  workspace.setRunningApplications({{4242, "Game", "com.example.game"}});
  EXPECT_TRUE(workspace.activateApplication(4242, true));
  // Bringing another application to the front makes this one inactive.
  EXPECT_FALSE(app.isActive());
  EXPECT_EQ(workspace.activatedApplications(), (std::vector<std::int32_t>{4242}));
}

// The running applications are asked of the system each time: a game started after the program
// is found and activated, one that has ended no longer is.
std::vector<RunningApplication> systemApplications;
TEST_F(WebViewTest, RunningApplicationsAreTheSystemsAsTheyAreNow) {
  // The roles are shared by the whole program, so the old set is kept and put back at the end. The
  // checks between are EXPECT, which carry on after a failure; an ASSERT would return before the
  // restore.
  const BackendRoles standIn = backendRoles();
  BackendRoles roles = standIn;
  // Reads the vector at each call, so later changes to it show without installing the roles again.
  roles.runningApplications = [] { return systemApplications; };
  installBackendRoles(roles);
  systemApplications = {{4242, "Game", "game"}};
  // An absent application gives an empty name and a failed check, not a read of an empty optional.
  EXPECT_EQ(app.workspace().runningApplication(4242).value_or(RunningApplication{}).name, "Game");
  EXPECT_TRUE(app.workspace().activateApplication(4242, true));
  systemApplications.clear();
  EXPECT_FALSE(app.workspace().runningApplication(4242).has_value());
  EXPECT_FALSE(app.workspace().activateApplication(4242, true));
  installBackendRoles(standIn);
}

}  // namespace
