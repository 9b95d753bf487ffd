// The web view: its settings, user scripts, message handlers and delegates, and the program's
// calls (load, evaluate scripts), which its engine carries out. The engine comes from the
// installed backend; it answers through the navigation and UI delegates exactly as the program
// installed them. Main thread only.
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
  // The channel names, for the engine that offers them to the page.
  std::vector<std::string> handlerNames() const;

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

using JavaScriptCompletion =
    std::function<void(const nlohmann::json& result, const std::optional<std::string>& error)>;

// The engine behind one web view: it loads and runs the pages, and asks the web view's
// delegates (navigationDelegate(), uiDelegate()) about navigations, windows and page dialogs.
class WebEngine {
 public:
  virtual ~WebEngine() = default;
  virtual void load(const UrlRequest& request) = 0;
  virtual void loadHtmlString(const std::string& html, const std::optional<Url>& baseUrl) = 0;
  virtual void reload() = 0;
  virtual void stopLoading() = 0;
  // The completion (when given) gets the script's result on the main queue.
  virtual void evaluateJavaScript(const std::string& script, JavaScriptCompletion completion) = 0;
  // The committed page's address (or the HTML base), and whether a load is under way.
  virtual std::optional<Url> url() const = 0;
  virtual bool isLoading() const = 0;
};

class WebView : public View {
 public:
  WebView(const Rect& frame, WebViewConfiguration configuration);
  ~WebView() override;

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

  // Starts a main-frame load: the navigation delegate decides, then the engine loads.
  void load(const UrlRequest& request);
  void loadHtmlString(const std::string& html, const std::optional<Url>& baseUrl);
  void reload();
  void stopLoading();
  void evaluateJavaScript(const std::string& script, JavaScriptCompletion completion = nullptr);
  std::optional<Url> url() const;
  bool isLoading() const;

  WebEngine& engine() const { return *engine_; }

  // White while it draws its background; otherwise what lies beneath shows (page content is
  // the engine's to paint).
  void draw(GraphicsContext& context, const Rect& dirtyRect) override;

 private:
  WebViewConfiguration configuration_;
  std::weak_ptr<NavigationDelegate> navigationDelegate_;
  std::weak_ptr<UiDelegate> uiDelegate_;
  std::unique_ptr<WebEngine> engine_;
};

// The engine of a new web view, as the installed backend makes it.
std::unique_ptr<WebEngine> makeWebEngine(WebView& view);

}  // namespace platform
