// The stand-in web engine: it keeps what the program asks of the page (loads, evaluated scripts,
// injected user scripts) and lets a test play the page's side: answer a load with a response,
// finish it, navigate frames, post script messages, open windows, and raise alerts,
// confirmations and file choosers. Every decision goes through the web view's delegates.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CorvelMacNative/platform/api/windows/web_view.h"

namespace platform {

class StandInWebEngine final : public WebEngine {
 public:
  explicit StandInWebEngine(WebView& view) : view_(view) {}

  // --- what the program calls ---
  // Asks the navigation delegate; once allowed the load waits for the test's respond().
  void load(const UrlRequest& request) override;
  void loadHtmlString(const std::string& html, const std::optional<Url>& baseUrl) override;
  void reload() override;
  void stopLoading() override;
  // Recorded verbatim; the completion (when given) gets scriptResult's answer on the main queue.
  void evaluateJavaScript(const std::string& script, JavaScriptCompletion completion) override;
  std::optional<Url> url() const override { return url_; }
  bool isLoading() const override { return pending_.has_value(); }

  // --- what a test observes ---
  const std::vector<UrlRequest>& loadRequests() const { return loadRequests_; }
  const std::vector<std::string>& evaluatedScripts() const { return scripts_; }
  const std::optional<std::string>& loadedHtml() const { return html_; }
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

  WebView& view_;
  std::vector<UrlRequest> loadRequests_;
  std::vector<std::string> scripts_;
  std::optional<UrlRequest> pending_;
  bool pendingCommitted_ = false;
  std::optional<Url> url_;
  std::optional<std::string> html_;
  std::vector<std::string> injected_;
  int finished_ = 0;
};

// The stand-in engine of a web view made while the stand-in is installed.
StandInWebEngine& standInEngine(const WebView& view);

}  // namespace platform
