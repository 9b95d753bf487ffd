/*
 * Models a page load as a small state machine that a test drives by hand. An allowed main-frame
 * navigation sets pending_, an allowed response commits it, and finishLoading() clears it and
 * tells the delegate. Delegates may answer at once or later, so each decision lives in shared
 * state that outlasts the call which asked for it. Without a delegate, navigations and responses
 * are allowed and page dialogs get a default answer.
 */
#include "CorvelMacNative/platform/standin/web_engine_stand_in.h"

#include "CorvelMacNative/platform/api/runloop/main_thread.h"
#include "CorvelMacNative/platform/api/windows/application.h"

namespace platform {

namespace {

MainQueue& pageQueue() {
  Application* app = Application::current();
  return app != nullptr ? app->queue() : MainQueue::shared();
}

// A decision handler that acts once, whenever it is called; `decided` records a synchronous
// answer.
struct Decision {
  // Read once, right after the delegate returns. A later answer still takes effect through the
  // handler, but the caller has already been given nullopt.
  std::optional<NavigationPolicy> value;
  bool used = false;
};

}  // namespace

// weak_from_this() is also expired for a view that no shared pointer owns. Recording `owned` now
// lets the handlers tell that case from a view that has since been destroyed.
StandInWebEngine::AliveToken StandInWebEngine::aliveToken() {
  std::weak_ptr<View> weak = view_.weak_from_this();
  const bool owned = !weak.expired();
  return AliveToken{std::move(weak), owned};
}

void StandInWebEngine::load(const UrlRequest& request) {
  CORVEL_ASSERT_MAIN_THREAD();
  // Recorded before the delegate is asked, so refused loads are listed too.
  loadRequests_.push_back(request);
  NavigationAction action;
  action.request = request;
  action.targetFrame = FrameInfo{true, request};
  navigate(action);
}

// Replaces the page at once: no delegate is asked, nothing becomes pending and no user scripts are
// injected.
void StandInWebEngine::loadHtmlString(const std::string& html, const std::optional<Url>& baseUrl) {
  CORVEL_ASSERT_MAIN_THREAD();
  pending_.reset();
  html_ = html;
  url_ = baseUrl;
  injected_.clear();
}

void StandInWebEngine::reload() {
  CORVEL_ASSERT_MAIN_THREAD();
  // With no address there is nothing to request, so neither a record nor a delegate call is made.
  // After loadHtmlString() with a base address, a reload requests that address.
  if (!url_) return;
  UrlRequest request{url_};
  loadRequests_.push_back(request);
  NavigationAction action;
  action.request = request;
  action.navigationType = NavigationType::reload;
  action.targetFrame = FrameInfo{true, request};
  navigate(action);
}

void StandInWebEngine::stopLoading() {
  CORVEL_ASSERT_MAIN_THREAD();
  pending_.reset();
  pendingCommitted_ = false;
}

void StandInWebEngine::evaluateJavaScript(const std::string& script, JavaScriptCompletion completion) {
  CORVEL_ASSERT_MAIN_THREAD();
  scripts_.push_back(script);
  if (!completion) return;
  // The result is computed now, but the completion is queued, so it sees the answer as of this
  // call even if scriptResult is replaced before it runs.
  nlohmann::json result = scriptResult ? scriptResult(script) : nlohmann::json();
  pageQueue().async(
      [completion = std::move(completion), result = std::move(result)] { completion(result, std::nullopt); });
}

std::optional<NavigationPolicy> StandInWebEngine::navigate(const NavigationAction& action) {
  const bool mainFrame = action.targetFrame && action.targetFrame->isMainFrame;
  auto decision = std::make_shared<Decision>();
  auto apply = [this, alive = aliveToken(), decision, mainFrame,
                request = action.request](NavigationPolicy policy) {
    if (decision->used) return;
    decision->used = true;
    decision->value = policy;
    const auto keep = alive.lock();
    // The decision is shared and can be written at any time, but `this` may be gone with the view,
    // so members are touched only after this check. `keep` then holds the view until the handler
    // ends.
    if (alive.owned && !keep) return;
    // A refusal or a sub-frame action leaves an earlier pending load as it was.
    if (policy == NavigationPolicy::allow && mainFrame) {
      pending_ = request;
      pendingCommitted_ = false;
    }
  };
  if (auto delegate = view_.navigationDelegate()) {
    delegate->decidePolicyForNavigationAction(view_, action, apply);
  } else {
    apply(NavigationPolicy::allow);
  }
  return decision->value;
}

std::optional<NavigationPolicy> StandInWebEngine::respond(const NavigationResponse& response) {
  if (response.isForMainFrame && !pending_) return std::nullopt;
  auto decision = std::make_shared<Decision>();
  // The response's own address wins, as after a redirect; without one the pending request's
  // address is used. It is fixed before the delegate is asked, so a late answer commits the same
  // address.
  const std::optional<Url> address =
      response.response.url ? response.response.url : (pending_ ? pending_->url : std::nullopt);
  auto apply = [this, alive = aliveToken(), decision, mainFrame = response.isForMainFrame,
                address](NavigationPolicy policy) {
    if (decision->used) return;
    decision->used = true;
    decision->value = policy;
    const auto keep = alive.lock();
    if (alive.owned && !keep) return;
    // Checked again because stopLoading() may have dropped the load before a late answer arrives.
    if (!mainFrame || !pending_) return;
    if (policy == NavigationPolicy::allow) {
      commit(address);
    } else {
      pending_.reset();
    }
  };
  if (auto delegate = view_.navigationDelegate()) {
    delegate->decidePolicyForNavigationResponse(view_, response, apply);
  } else {
    apply(NavigationPolicy::allow);
  }
  return decision->value;
}

void StandInWebEngine::commit(const std::optional<Url>& url) {
  url_ = url;
  html_.reset();
  // pending_ stays set, so isLoading() remains true until finishLoading().
  pendingCommitted_ = true;
  injected_.clear();
  // One pass per injection time puts document-start scripts first and keeps registration order
  // within each group: end A, start B, end C are injected as B, A, C.
  for (auto time : {UserScriptInjectionTime::atDocumentStart, UserScriptInjectionTime::atDocumentEnd}) {
    for (const UserScript& script : view_.configuration().userContentController->userScripts()) {
      if (script.injectionTime == time) injected_.push_back(script.source);
    }
  }
}

void StandInWebEngine::finishLoading() {
  if (!pending_ || !pendingCommitted_) return;
  // State is cleared before the delegate is told, so the callback sees isLoading() false and a
  // load it starts is not wiped out afterwards.
  pending_.reset();
  pendingCommitted_ = false;
  ++finished_;
  if (auto delegate = view_.navigationDelegate()) delegate->didFinishNavigation(view_);
}

std::optional<NavigationPolicy> StandInWebEngine::completeLoad(const std::string& mimeType) {
  if (!pending_) return std::nullopt;
  NavigationResponse response;
  response.response.url = pending_->url;
  response.response.mimeType = mimeType;
  const auto decision = respond(response);
  // An answer that comes later leaves `decision` empty, so the load is not finished here; the test
  // then calls finishLoading() itself.
  if (decision == NavigationPolicy::allow) finishLoading();
  return decision;
}

bool StandInWebEngine::postScriptMessage(const std::string& name, const nlohmann::json& body,
                                         const FrameInfo& frame) {
  CORVEL_ASSERT_MAIN_THREAD();
  auto handler = view_.configuration().userContentController->handler(name);
  if (!handler) return false;
  handler->didReceiveScriptMessage(ScriptMessage{name, body, frame});
  return true;
}

std::shared_ptr<WebView> StandInWebEngine::openWindow(const NavigationAction& action,
                                                      const WindowFeatures& features) {
  auto delegate = view_.uiDelegate();
  if (!delegate) return nullptr;
  return delegate->createWebView(view_, view_.configuration(), action, features);
}

bool StandInWebEngine::pageAlert(const std::string& message, const FrameInfo& frame) {
  // Shared with the completion, so a delegate may still call it after this function has returned
  // false.
  auto answered = std::make_shared<bool>(false);
  auto completion = [answered] { *answered = true; };
  if (auto delegate = view_.uiDelegate()) {
    delegate->runJavaScriptAlertPanel(view_, message, frame, completion);
  } else {
    completion();
  }
  return *answered;
}

std::optional<bool> StandInWebEngine::pageConfirm(const std::string& message, const FrameInfo& frame) {
  auto answer = std::make_shared<std::optional<bool>>();
  auto completion = [answer](bool value) {
    // The first answer stands; later calls are ignored.
    if (!*answer) *answer = value;
  };
  if (auto delegate = view_.uiDelegate()) {
    delegate->runJavaScriptConfirmPanel(view_, message, frame, completion);
  } else {
    completion(false);
  }
  return *answer;
}

std::optional<std::optional<std::vector<Url>>> StandInWebEngine::pageOpenPanel(
    const OpenPanelParameters& parameters, const FrameInfo& frame) {
  auto answer = std::make_shared<std::optional<std::optional<std::vector<Url>>>>();
  auto completion = [answer](std::optional<std::vector<Url>> urls) {
    // The assignment fills the outer optional even when `urls` is empty. An empty outer value thus
    // means no answer yet, and a filled one holding nullopt means the panel was cancelled.
    if (!*answer) *answer = std::move(urls);
  };
  if (auto delegate = view_.uiDelegate()) {
    delegate->runOpenPanel(view_, parameters, frame, completion);
  } else {
    completion(std::nullopt);
  }
  return *answer;
}

StandInWebEngine& standInEngine(const WebView& view) {
  // A reference cast throws std::bad_cast when the view has another kind of engine.
  return dynamic_cast<StandInWebEngine&>(view.engine());
}

}  // namespace platform
