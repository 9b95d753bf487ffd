// The web view as a model: it keeps what the program asks of it (loads, evaluated scripts,
// user scripts, message handlers, settings) and lets a test play the page's side: answer a
// load with a response, finish it, navigate frames, post script messages, open windows, and
// raise alerts, confirmations and file choosers. Every decision goes through the navigation
// and UI delegates exactly as the program installed them. Main thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CorvelMacNative/platform/api/text/url.h"
#include "CorvelMacNative/platform/api/windows/view.h"

namespace platform {

class WebView;

enum class CachePolicy { useProtocolCachePolicy, reloadIgnoringLocalCacheData, returnCacheDataElseLoad };

struct UrlRequest {
  std::optional<Url> url;  // a request may have no address
  CachePolicy cachePolicy = CachePolicy::useProtocolCachePolicy;
  double timeoutSeconds = 60;
};

struct FrameInfo {
  bool isMainFrame = true;
  UrlRequest request;
};

enum class NavigationType { linkActivated, formSubmitted, backForward, reload, formResubmitted, other };

struct NavigationAction {
  UrlRequest request;
  NavigationType navigationType = NavigationType::other;
  std::optional<FrameInfo> sourceFrame;
  // Absent when the navigation would open a new window.
  std::optional<FrameInfo> targetFrame;
};

struct UrlResponse {
  std::optional<Url> url;
  bool isHttp = true;
  int statusCode = 200;
  std::string mimeType = "text/html";
  // Header names as sent; look them up with header(), which ignores letter case.
  std::map<std::string, std::string> headers;
  std::optional<std::string> header(const std::string& name) const;
};

struct NavigationResponse {
  UrlResponse response;
  bool isForMainFrame = true;
  bool canShowMimeType = true;
};

enum class NavigationPolicy { cancel, allow };

struct WindowFeatures {
  std::optional<Rect> frame;
};

struct OpenPanelParameters {
  bool allowsMultipleSelection = false;
  bool allowsDirectories = false;
};

enum class UserScriptInjectionTime { atDocumentStart, atDocumentEnd };

struct UserScript {
  std::string source;
  UserScriptInjectionTime injectionTime = UserScriptInjectionTime::atDocumentStart;
  bool forMainFrameOnly = true;
};

struct ScriptMessage {
  std::string name;
  nlohmann::json body;
  FrameInfo frameInfo;
};

class ScriptMessageHandler {
 public:
  virtual ~ScriptMessageHandler() = default;
  virtual void didReceiveScriptMessage(const ScriptMessage& message) = 0;
};

// User scripts and message channels of the pages a web view loads. Handlers are held strongly,
// as the platform's content controller holds them.
class UserContentController {
 public:
  void addUserScript(UserScript script) { scripts_.push_back(std::move(script)); }
  void removeAllUserScripts() { scripts_.clear(); }
  const std::vector<UserScript>& userScripts() const { return scripts_; }
  // False (and nothing changes) when a handler of that name exists.
  bool addScriptMessageHandler(std::shared_ptr<ScriptMessageHandler> handler, const std::string& name);
  void removeScriptMessageHandler(const std::string& name) { handlers_.erase(name); }
  bool hasScriptMessageHandler(const std::string& name) const { return handlers_.count(name) != 0; }
  std::shared_ptr<ScriptMessageHandler> handler(const std::string& name) const;

 private:
  std::vector<UserScript> scripts_;
  std::map<std::string, std::shared_ptr<ScriptMessageHandler>> handlers_;
};

struct WebViewConfiguration {
  // Media types (none, audio, video, all) that need a user action before they play.
  enum class MediaTypes { none, audio, video, all };
  MediaTypes mediaTypesRequiringUserActionForPlayback = MediaTypes::all;
  bool elementFullscreenEnabled = false;
  std::shared_ptr<UserContentController> userContentController = std::make_shared<UserContentController>();
};

class NavigationDelegate {
 public:
  virtual ~NavigationDelegate() = default;
  virtual void decidePolicyForNavigationAction(WebView&, const NavigationAction&,
                                               std::function<void(NavigationPolicy)> decision) {
    decision(NavigationPolicy::allow);
  }
  virtual void decidePolicyForNavigationResponse(WebView&, const NavigationResponse&,
                                                 std::function<void(NavigationPolicy)> decision) {
    decision(NavigationPolicy::allow);
  }
  virtual void didFinishNavigation(WebView&) {}
  virtual void didFailNavigation(WebView&, const std::string& /*error*/) {}
};

class UiDelegate {
 public:
  virtual ~UiDelegate() = default;
  virtual std::shared_ptr<WebView> createWebView(WebView&, const WebViewConfiguration&,
                                                 const NavigationAction&, const WindowFeatures&) {
    return nullptr;
  }
  virtual void runJavaScriptAlertPanel(WebView&, const std::string& /*message*/, const FrameInfo&,
                                       std::function<void()> completion) {
    completion();
  }
  virtual void runJavaScriptConfirmPanel(WebView&, const std::string& /*message*/, const FrameInfo&,
                                         std::function<void(bool)> completion) {
    completion(false);
  }
  // Absent: the page sees a cancelled chooser.
  virtual void runOpenPanel(WebView&, const OpenPanelParameters&, const FrameInfo&,
                            std::function<void(std::optional<std::vector<Url>>)> completion) {
    completion(std::nullopt);
  }
};

class WebView : public View {
 public:
  WebView(const Rect& frame, WebViewConfiguration configuration);

  const WebViewConfiguration& configuration() const { return configuration_; }
  void setNavigationDelegate(std::weak_ptr<NavigationDelegate> delegate) {
    navigationDelegate_ = std::move(delegate);
  }
  void setUiDelegate(std::weak_ptr<UiDelegate> delegate) { uiDelegate_ = std::move(delegate); }
  std::shared_ptr<NavigationDelegate> navigationDelegate() const { return navigationDelegate_.lock(); }
  std::shared_ptr<UiDelegate> uiDelegate() const { return uiDelegate_.lock(); }
  bool inspectable = true;
  // The "drawsBackground" setting: false lets whatever lies beneath show until the page paints.
  bool drawsBackground = true;

  // --- what the program calls ---
  // Starts a main-frame load: the navigation delegate decides; once allowed the load waits
  // for the test's respond().
  void load(const UrlRequest& request);
  void loadHtmlString(const std::string& html, const std::optional<Url>& baseUrl);
  void reload();
  void stopLoading();
  // Recorded verbatim; the completion (when given) gets the scripted result on the main queue.
  void evaluateJavaScript(
      const std::string& script,
      std::function<void(const nlohmann::json& result, const std::optional<std::string>& error)> completion =
          nullptr);

  // --- what a test observes ---
  const std::vector<UrlRequest>& loadRequests() const { return loadRequests_; }
  const std::vector<std::string>& evaluatedScripts() const { return scripts_; }
  // The committed page's address (after a response was allowed), or the HTML base.
  const std::optional<Url>& url() const { return url_; }
  const std::optional<std::string>& loadedHtml() const { return html_; }
  bool isLoading() const { return pending_.has_value(); }
  // The user scripts injected into the committed page's main frame, in order.
  const std::vector<std::string>& injectedScripts() const { return injected_; }
  int finishedNavigations() const { return finished_; }
  // Result handed to evaluateJavaScript completions (null by default).
  std::function<nlohmann::json(const std::string& script)> scriptResult;

  // --- what a test plays on the page's side ---
  // Asks the navigation delegate about an action; returns its decision when it was given
  // synchronously. An allowed main-frame action becomes the pending load.
  std::optional<NavigationPolicy> navigate(const NavigationAction& action);
  // Answers the pending main-frame load (or a sub-frame, with isForMainFrame false). An allowed
  // main-frame response commits the page: its address becomes url() and the user scripts are
  // injected. Returns the decision when given synchronously; nothing when no load is pending.
  std::optional<NavigationPolicy> respond(const NavigationResponse& response);
  // Ends the committed load: didFinishNavigation.
  void finishLoading();
  // respond() with an HTML response for the pending address, then finishLoading() when allowed.
  std::optional<NavigationPolicy> completeLoad(const std::string& mimeType = "text/html");
  // Posts on a script message channel; false when no handler has that name.
  bool postScriptMessage(const std::string& name, const nlohmann::json& body, const FrameInfo& frame = {});
  // window.open or a target=_blank link: the UI delegate may return a new web view.
  std::shared_ptr<WebView> openWindow(const NavigationAction& action, const WindowFeatures& features = {});
  // Page dialogs; each returns whether the delegate answered synchronously and how.
  bool pageAlert(const std::string& message, const FrameInfo& frame = {});
  std::optional<bool> pageConfirm(const std::string& message, const FrameInfo& frame = {});
  std::optional<std::optional<std::vector<Url>>> pageOpenPanel(const OpenPanelParameters& parameters,
                                                               const FrameInfo& frame = {});

  // White while it draws its background; otherwise what lies beneath shows (no page content is
  // rendered).
  void draw(GraphicsContext& context, const Rect& dirtyRect) override;

 private:
  // Lets a decision made later act only while the web view lives (when a shared pointer owns
  // it; a web view owned otherwise must outlive its pending decisions).
  struct AliveToken {
    std::weak_ptr<View> view;
    bool owned;
    std::shared_ptr<View> lock() const { return view.lock(); }
  };
  AliveToken aliveToken();
  void commit(const std::optional<Url>& url);

  WebViewConfiguration configuration_;
  std::weak_ptr<NavigationDelegate> navigationDelegate_;
  std::weak_ptr<UiDelegate> uiDelegate_;
  std::vector<UrlRequest> loadRequests_;
  std::vector<std::string> scripts_;
  std::optional<UrlRequest> pending_;
  bool pendingCommitted_ = false;
  std::optional<Url> url_;
  std::optional<std::string> html_;
  std::vector<std::string> injected_;
  int finished_ = 0;
};

}  // namespace platform
