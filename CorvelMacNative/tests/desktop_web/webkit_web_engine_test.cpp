// The WebKitGTK engine behind our web views on a private X server, with pages served on loopback:
// which navigations reach the navigation delegate and how they are judged (sub-frames, foreign
// main-frame loads caught at their response), the message channels with their frames, user
// scripts, and script results.
#include "CorvelMacNative/tests/desktop_web/web_test_fixture.h"

#include <set>

namespace {

using platform::FrameInfo;
using platform::NavigationAction;
using platform::NavigationPolicy;
using platform::NavigationResponse;
using platform::WebView;
using web_test::MessageLog;
using web_test::pumpUntil;

// One question put to the delegate. mainFrame is false for a sub-frame and also when no target
// frame is named, so hasTarget is needed to tell the two apart.
struct SeenAction {
  std::string url;
  bool hasTarget = false;
  bool mainFrame = false;
};

// One response put to the delegate. An absent address or Content-Disposition header is kept as an
// empty string.
struct SeenResponse {
  std::string url;
  bool mainFrame = false;
  int status = 0;
  std::string mimeType;
  std::string disposition;
};

// A navigation delegate that keeps the main frame on one host and lets sub-frames load from a
// list of hosts, as the Studio window does; it records every question.
class HostRule final : public platform::NavigationDelegate {
 public:
  // Hosts are compared as whole strings and without a port, so the two page servers differ here by
  // address alone.
  HostRule(std::string mainHost, std::set<std::string> subFrameHosts)
      : mainHost_(std::move(mainHost)), subFrameHosts_(std::move(subFrameHosts)) {}

  // Every question is recorded before it is judged, so cancelled navigations are in `actions` too.
  // The decision is called exactly once, before the method returns.
  void decidePolicyForNavigationAction(WebView&, const NavigationAction& action,
                                       std::function<void(NavigationPolicy)> decision) override {
    const std::string url = action.request.url ? action.request.url->text : "";
    const std::string host = action.request.url ? action.request.url->host : "";
    actions.push_back(
        {url, action.targetFrame.has_value(), action.targetFrame && action.targetFrame->isMainFrame});
    // A request with no address or no host passes, and the main host passes in whatever frame it
    // loads.
    if (host.empty() || host == mainHost_) return decision(NavigationPolicy::allow);
    const bool sub = action.targetFrame && !action.targetFrame->isMainFrame;
    decision(sub && subFrameHosts_.count(host) != 0 ? NavigationPolicy::allow : NavigationPolicy::cancel);
  }
  void decidePolicyForNavigationResponse(WebView&, const NavigationResponse& response,
                                         std::function<void(NavigationPolicy)> decision) override {
    // The header is looked up in lower case although the server may spell its name otherwise; the
    // value is stored as it came.
    responses.push_back({response.response.url ? response.response.url->text : "", response.isForMainFrame,
                         response.response.statusCode, response.response.mimeType,
                         response.response.header("content-disposition").value_or("")});
    // Responses are always allowed, so a refusal in these tests can only come from the action rule
    // above.
    decision(NavigationPolicy::allow);
  }
  void didFinishNavigation(WebView&) override { ++finished; }

  std::vector<SeenAction> actions;
  std::vector<SeenResponse> responses;
  int finished = 0;

 private:
  std::string mainHost_;
  std::set<std::string> subFrameHosts_;
};

class WebKitEngine : public web_test::WebFixture {
 protected:
  // A page whose frames each post {"kind": <name>} on the "log" channel once loaded.
  static std::string poster(const std::string& kind, const std::string& inner = "") {
    // `inner` stands before the script, so the frames are already in the document when the post is
    // made. `kind` is pasted unescaped between single quotes and must contain none. `injected` is
    // "string" or "undefined", depending on whether a user script ran in that frame.
    return "<!doctype html><body>" + inner +
           "<script>window.webkit.messageHandlers.log.postMessage({kind: '" + kind +
           "', injected: typeof window.__injected});</script></body>";
  }

  // Replaces `log` with a new one. The handler is added before the view is created from the
  // configuration, under the name "log" that poster's script uses.
  std::shared_ptr<WebView> viewWithLog(std::shared_ptr<MessageLog>& log) {
    platform::WebViewConfiguration configuration;
    log = std::make_shared<MessageLog>();
    configuration.userContentController->addScriptMessageHandler(log, "log");
    return showView(configuration);
  }
};

// The list of sub-frame hosts is empty, so the first frame passes only because it is on the main
// host, and the second is refused although it is a sub-frame.
TEST_F(WebKitEngine, SubFramesOfAnAllowedHostLoadWhileAnotherHostIsCancelled) {
  local_.serve("/frame", poster("allowed-frame"));
  foreign_.serve("/frame", poster("foreign-frame"));
  local_.serve("/", poster("main", "<iframe src='" + local_.url("/frame") + "'></iframe><iframe src='" +
                                       foreign_.url("/frame") + "'></iframe>"));
  std::shared_ptr<MessageLog> log;
  auto view = viewWithLog(log);
  auto rule = std::make_shared<HostRule>("127.0.0.1", std::set<std::string>{});
  // Set before the load, so that the first navigation is already asked about.
  view->setNavigationDelegate(rule);

  ASSERT_TRUE(loadAndWait(*view, local_.url("/")));
  // The end of the view's load does not promise that the frame's message has been delivered, hence
  // a wait of its own.
  ASSERT_TRUE(pumpUntil([&] { return log->find("allowed-frame") != nullptr; }));
  EXPECT_FALSE(log->find("allowed-frame")->frameInfo.isMainFrame);
  // The foreign server saw no request, so the cancel took effect before anything was fetched.
  EXPECT_FALSE(foreign_.wasRequested("/frame"));
  EXPECT_EQ(log->find("foreign-frame"), nullptr);
  // The foreign frame's navigation was asked about as a frame's, never as the main frame's.
  bool askedForeign = false;
  for (const SeenAction& action : rule->actions) {
    if (action.url == foreign_.url("/frame")) {
      askedForeign = true;
      EXPECT_TRUE(action.hasTarget);
      EXPECT_FALSE(action.mainFrame);
    }
  }
  // Without this flag the loop would pass even if the foreign frame had never been asked about.
  EXPECT_TRUE(askedForeign);
  // The sub-frame's load does not count as a finished navigation; only the page's own does.
  EXPECT_EQ(rule->finished, 1);
}

TEST_F(WebKitEngine, AMainFrameLoadOfAForeignOriginIsCancelledAtItsResponse) {
  // The foreign host may serve sub-frames, so a link's action (whose frame is unknown) passes; its
  // main-frame response is judged as the main frame's and cancelled, and the page stays.
  foreign_.serve("/away", poster("away"));
  // The marker lives in this page's window and would be lost if another document replaced it,
  // which is how the test tells that the page stayed.
  local_.serve("/", "<!doctype html><a id=go href='" + foreign_.url("/away") +
                        "'>go</a><script>window.marker = 7;</script>");
  std::shared_ptr<MessageLog> log;
  auto view = viewWithLog(log);
  auto rule = std::make_shared<HostRule>("127.0.0.1", std::set<std::string>{"127.0.0.2"});
  view->setNavigationDelegate(rule);
  ASSERT_TRUE(loadAndWait(*view, local_.url("/")));

  // The closing 0 gives the script a plain number as its result.
  evaluate(*view, "document.getElementById('go').click(); 0");
  ASSERT_TRUE(pumpUntil([&] { return foreign_.wasRequested("/away"); }));
  // The request reaching the server is not yet the verdict. This waits for the question that names
  // the main frame, which HostRule cancels, and then for loading to end.
  ASSERT_TRUE(pumpUntil([&] {
    for (const SeenAction& action : rule->actions) {
      if (action.url == foreign_.url("/away") && action.mainFrame) return !view->isLoading();
    }
    return false;
  }));
  EXPECT_EQ(view->url()->text, local_.url("/"));
  EXPECT_EQ(evaluate(*view, "window.marker"), 7);
  EXPECT_EQ(log->find("away"), nullptr);
  // The refusal is made through the action question, so the foreign response never gets to the
  // response method.
  for (const SeenResponse& response : rule->responses) EXPECT_NE(response.url, foreign_.url("/away"));
}

TEST_F(WebKitEngine, ResponsesCarryTheirFrameStatusTypeAndHeaders) {
  desktop_test::PageAnswer attachment{
      200, "text/plain", {{"Content-Disposition", "ATTACHMENT; filename=x.txt"}}, "x"};
  local_.serve("/file", attachment);
  local_.serve("/", "<!doctype html><iframe src='/file'></iframe>");
  auto view = showView();
  auto rule = std::make_shared<HostRule>("127.0.0.1", std::set<std::string>{});
  view->setNavigationDelegate(rule);
  ASSERT_TRUE(loadAndWait(*view, local_.url("/")));
  // The page's response comes first, because its frame is only found by parsing it; this fixes
  // indexes 0 and 1 below.
  ASSERT_TRUE(pumpUntil([&] { return rule->responses.size() >= 2; }));
  const SeenResponse& main = rule->responses[0];
  EXPECT_EQ(main.url, local_.url("/"));
  EXPECT_TRUE(main.mainFrame);
  EXPECT_EQ(main.status, 200);
  EXPECT_EQ(main.mimeType, "text/html");
  const SeenResponse& frame = rule->responses[1];
  EXPECT_EQ(frame.url, local_.url("/file"));
  EXPECT_FALSE(frame.mainFrame);
  EXPECT_EQ(frame.mimeType, "text/plain");
  EXPECT_EQ(frame.disposition, "ATTACHMENT; filename=x.txt");
}

TEST_F(WebKitEngine, PostsArriveWithTheirFrameAndUserScriptsReachOnlyTheirFrames) {
  foreign_.serve("/frame", poster("foreign-frame"));
  local_.serve("/", poster("main", "<iframe src='" + foreign_.url("/frame") + "'></iframe>"));
  platform::WebViewConfiguration configuration;
  auto log = std::make_shared<MessageLog>();
  configuration.userContentController->addScriptMessageHandler(log, "log");
  // It runs at document start, so the variable exists before the page's inline script reads it.
  // The last argument limits it to the main frame, hence "string" there and "undefined" in the
  // sub-frame.
  configuration.userContentController->addUserScript(
      {"window.__injected = 'yes';", platform::UserScriptInjectionTime::atDocumentStart, true});
  auto view = showView(configuration);
  ASSERT_TRUE(loadAndWait(*view, local_.url("/")));
  ASSERT_TRUE(pumpUntil([&] { return log->find("main") && log->find("foreign-frame"); }));

  // `main` and `sub` refer into the log's vector, whose elements may move when another message
  // arrives, so both are used up before evaluate pumps events again.
  const platform::ScriptMessage& main = *log->find("main");
  EXPECT_EQ(main.name, "log");
  EXPECT_TRUE(main.frameInfo.isMainFrame);
  ASSERT_TRUE(main.frameInfo.request.url);
  EXPECT_EQ(main.frameInfo.request.url->text, local_.url("/"));
  EXPECT_EQ(main.body["injected"], "string");

  const platform::ScriptMessage& sub = *log->find("foreign-frame");
  EXPECT_FALSE(sub.frameInfo.isMainFrame);
  ASSERT_TRUE(sub.frameInfo.request.url);
  EXPECT_EQ(sub.frameInfo.request.url->host, "127.0.0.2");
  EXPECT_EQ(sub.body["injected"], "undefined");

  // Only the view's own channels exist, and a page cannot reach the frame function underneath.
  EXPECT_EQ(evaluate(*view, "Object.keys(window.webkit.messageHandlers).join(',')"), "log");
  EXPECT_EQ(evaluate(*view, "typeof window.__corvelChannelPost"), "undefined");
}

TEST_F(WebKitEngine, ScriptResultsComeBackInOrder) {
  local_.serve("/", "<!doctype html><p>x</p>");
  auto view = showView();
  ASSERT_TRUE(loadAndWait(*view, local_.url("/")));
  struct Case {
    std::string script;
    nlohmann::json result;
    std::string errorPart;  // empty: no error
  };
  // The nested braces become JSON by their shape: pairs that start with a string form an object,
  // while {1, "two"} starts with a number and stays an array. A script that yields undefined is
  // expected as null.
  const std::vector<Case> cases = {
      {"6 * 7", 42, ""},
      {"'a' + 'b'", "ab", ""},
      {"({list: [1, 'two'], nested: {yes: true}})", {{"list", {1, "two"}}, {"nested", {{"yes", true}}}}, ""},
      {"undefined", nullptr, ""},
      {"throw new Error('boom happened')", nullptr, "boom happened"},
      {"(() => { const end = Date.now() + 200; while (Date.now() < end) {} return 'slow'; })()", "slow", ""},
      {"'after the slow one'", "after the slow one", ""},
  };
  // Case indexes in order of arrival. The slow script holds its result back for 200 ms, so the
  // case after it would overtake it if results were not kept in order.
  std::vector<std::size_t> order;
  std::vector<nlohmann::json> results(cases.size());
  std::vector<std::optional<std::string>> errors(cases.size());
  // All scripts are started before any result is waited for. `i` is captured by value because the
  // loop has moved on by the time a callback runs.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    view->evaluateJavaScript(cases[i].script,
                             [&, i](const nlohmann::json& result, const std::optional<std::string>& error) {
                               order.push_back(i);
                               results[i] = result;
                               errors[i] = error;
                             });
  }
  ASSERT_TRUE(pumpUntil([&] { return order.size() == cases.size(); }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(order[i], i);
    if (cases[i].errorPart.empty()) {
      EXPECT_FALSE(errors[i]) << cases[i].script << ": " << errors[i].value_or("");
      EXPECT_EQ(results[i], cases[i].result) << cases[i].script;
    } else {
      // For a failing script only part of the error text is compared, and its result is not
      // checked.
      ASSERT_TRUE(errors[i]) << cases[i].script;
      EXPECT_NE(errors[i]->find(cases[i].errorPart), std::string::npos) << *errors[i];
    }
  }
}

}  // namespace

namespace {

// Records the address of each window a page asks for and returns null, so no new view is made.
class WindowOpenLog final : public platform::UiDelegate {
 public:
  std::shared_ptr<WebView> createWebView(WebView&, const platform::WebViewConfiguration&,
                                         const NavigationAction& action,
                                         const platform::WindowFeatures&) override {
    opened.push_back(action.request.url ? action.request.url->text : "");
    return nullptr;
  }
  std::vector<std::string> opened;
};

TEST_F(WebKitEngine, WindowOpenAsksTheUiDelegateWithItsAddress) {
  local_.serve("/", "<!doctype html><p>x</p>");
  auto view = showView();
  auto ui = std::make_shared<WindowOpenLog>();
  view->setUiDelegate(ui);
  ASSERT_TRUE(loadAndWait(*view, local_.url("/")));
  evaluate(*view, "window.open('" + foreign_.url("/away") + "'); 0");
  ASSERT_TRUE(pumpUntil([&] { return !ui->opened.empty(); }));
  // Comparing the whole list also catches a second question for the same window.
  EXPECT_EQ(ui->opened, std::vector<std::string>{foreign_.url("/away")});
  // With no view to load it, the address is reported but never fetched.
  EXPECT_FALSE(foreign_.wasRequested("/away"));
}

}  // namespace
