#include "CorvelMacNative/platform/api/windows/web_view.h"

#include <cctype>

#include "CorvelMacNative/platform/api/drawing/graphics_context.h"
#include "CorvelMacNative/platform/api/runloop/main_thread.h"
#include "CorvelMacNative/platform/api/windows/application.h"

namespace platform {

namespace {

std::string lowered(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

MainQueue& pageQueue() {
  Application* app = Application::current();
  return app != nullptr ? app->queue() : MainQueue::shared();
}

// A decision handler that acts once, whenever it is called; `decided` records a synchronous
// answer.
struct Decision {
  std::optional<NavigationPolicy> value;
  bool used = false;
};

}  // namespace

WebView::AliveToken WebView::aliveToken() {
  std::weak_ptr<View> weak = weak_from_this();
  const bool owned = !weak.expired();
  return AliveToken{std::move(weak), owned};
}

std::optional<std::string> UrlResponse::header(const std::string& name) const {
  const std::string wanted = lowered(name);
  for (const auto& [key, value] : headers) {
    if (lowered(key) == wanted) return value;
  }
  return std::nullopt;
}

bool UserContentController::addScriptMessageHandler(std::shared_ptr<ScriptMessageHandler> handler,
                                                    const std::string& name) {
  if (!handler || handlers_.count(name) != 0) return false;
  handlers_.emplace(name, std::move(handler));
  return true;
}

std::shared_ptr<ScriptMessageHandler> UserContentController::handler(const std::string& name) const {
  auto found = handlers_.find(name);
  return found == handlers_.end() ? nullptr : found->second;
}

WebView::WebView(const Rect& frame, WebViewConfiguration configuration)
    : View(frame), configuration_(std::move(configuration)) {
  CORVEL_ASSERT_MAIN_THREAD();
  if (!configuration_.userContentController) {
    configuration_.userContentController = std::make_shared<UserContentController>();
  }
}

void WebView::load(const UrlRequest& request) {
  CORVEL_ASSERT_MAIN_THREAD();
  loadRequests_.push_back(request);
  NavigationAction action;
  action.request = request;
  action.targetFrame = FrameInfo{true, request};
  navigate(action);
}

void WebView::loadHtmlString(const std::string& html, const std::optional<Url>& baseUrl) {
  CORVEL_ASSERT_MAIN_THREAD();
  pending_.reset();
  html_ = html;
  url_ = baseUrl;
  injected_.clear();
}

void WebView::reload() {
  CORVEL_ASSERT_MAIN_THREAD();
  if (!url_) return;
  UrlRequest request{url_};
  loadRequests_.push_back(request);
  NavigationAction action;
  action.request = request;
  action.navigationType = NavigationType::reload;
  action.targetFrame = FrameInfo{true, request};
  navigate(action);
}

void WebView::stopLoading() {
  CORVEL_ASSERT_MAIN_THREAD();
  pending_.reset();
  pendingCommitted_ = false;
}

void WebView::evaluateJavaScript(
    const std::string& script,
    std::function<void(const nlohmann::json& result, const std::optional<std::string>& error)> completion) {
  CORVEL_ASSERT_MAIN_THREAD();
  scripts_.push_back(script);
  if (!completion) return;
  nlohmann::json result = scriptResult ? scriptResult(script) : nlohmann::json();
  pageQueue().async(
      [completion = std::move(completion), result = std::move(result)] { completion(result, std::nullopt); });
}

std::optional<NavigationPolicy> WebView::navigate(const NavigationAction& action) {
  const bool mainFrame = action.targetFrame && action.targetFrame->isMainFrame;
  auto decision = std::make_shared<Decision>();
  auto apply = [this, alive = aliveToken(), decision, mainFrame,
                request = action.request](NavigationPolicy policy) {
    if (decision->used) return;
    decision->used = true;
    decision->value = policy;
    const auto keep = alive.lock();
    if (alive.owned && !keep) return;
    if (policy == NavigationPolicy::allow && mainFrame) {
      pending_ = request;
      pendingCommitted_ = false;
    }
  };
  if (auto delegate = navigationDelegate_.lock()) {
    delegate->decidePolicyForNavigationAction(*this, action, apply);
  } else {
    apply(NavigationPolicy::allow);
  }
  return decision->value;
}

std::optional<NavigationPolicy> WebView::respond(const NavigationResponse& response) {
  if (response.isForMainFrame && !pending_) return std::nullopt;
  auto decision = std::make_shared<Decision>();
  const std::optional<Url> address =
      response.response.url ? response.response.url : (pending_ ? pending_->url : std::nullopt);
  auto apply = [this, alive = aliveToken(), decision, mainFrame = response.isForMainFrame,
                address](NavigationPolicy policy) {
    if (decision->used) return;
    decision->used = true;
    decision->value = policy;
    const auto keep = alive.lock();
    if (alive.owned && !keep) return;
    if (!mainFrame || !pending_) return;
    if (policy == NavigationPolicy::allow) {
      commit(address);
    } else {
      pending_.reset();
    }
  };
  if (auto delegate = navigationDelegate_.lock()) {
    delegate->decidePolicyForNavigationResponse(*this, response, apply);
  } else {
    apply(NavigationPolicy::allow);
  }
  return decision->value;
}

void WebView::commit(const std::optional<Url>& url) {
  url_ = url;
  html_.reset();
  pendingCommitted_ = true;
  injected_.clear();
  for (auto time : {UserScriptInjectionTime::atDocumentStart, UserScriptInjectionTime::atDocumentEnd}) {
    for (const UserScript& script : configuration_.userContentController->userScripts()) {
      if (script.injectionTime == time) injected_.push_back(script.source);
    }
  }
}

void WebView::finishLoading() {
  if (!pending_ || !pendingCommitted_) return;
  pending_.reset();
  pendingCommitted_ = false;
  ++finished_;
  if (auto delegate = navigationDelegate_.lock()) delegate->didFinishNavigation(*this);
}

std::optional<NavigationPolicy> WebView::completeLoad(const std::string& mimeType) {
  if (!pending_) return std::nullopt;
  NavigationResponse response;
  response.response.url = pending_->url;
  response.response.mimeType = mimeType;
  const auto decision = respond(response);
  if (decision == NavigationPolicy::allow) finishLoading();
  return decision;
}

void WebView::draw(GraphicsContext& context, const Rect&) {
  if (!drawsBackground) return;
  context.setFillColor(Color{1, 1, 1, 1});
  context.fillRect(bounds());
}

bool WebView::postScriptMessage(const std::string& name, const nlohmann::json& body, const FrameInfo& frame) {
  CORVEL_ASSERT_MAIN_THREAD();
  auto handler = configuration_.userContentController->handler(name);
  if (!handler) return false;
  handler->didReceiveScriptMessage(ScriptMessage{name, body, frame});
  return true;
}

std::shared_ptr<WebView> WebView::openWindow(const NavigationAction& action, const WindowFeatures& features) {
  auto delegate = uiDelegate_.lock();
  if (!delegate) return nullptr;
  return delegate->createWebView(*this, configuration_, action, features);
}

bool WebView::pageAlert(const std::string& message, const FrameInfo& frame) {
  auto answered = std::make_shared<bool>(false);
  auto completion = [answered] { *answered = true; };
  if (auto delegate = uiDelegate_.lock()) {
    delegate->runJavaScriptAlertPanel(*this, message, frame, completion);
  } else {
    completion();
  }
  return *answered;
}

std::optional<bool> WebView::pageConfirm(const std::string& message, const FrameInfo& frame) {
  auto answer = std::make_shared<std::optional<bool>>();
  auto completion = [answer](bool value) {
    if (!*answer) *answer = value;
  };
  if (auto delegate = uiDelegate_.lock()) {
    delegate->runJavaScriptConfirmPanel(*this, message, frame, completion);
  } else {
    completion(false);
  }
  return *answer;
}

std::optional<std::optional<std::vector<Url>>> WebView::pageOpenPanel(const OpenPanelParameters& parameters,
                                                                      const FrameInfo& frame) {
  auto answer = std::make_shared<std::optional<std::optional<std::vector<Url>>>>();
  auto completion = [answer](std::optional<std::vector<Url>> urls) {
    if (!*answer) *answer = std::move(urls);
  };
  if (auto delegate = uiDelegate_.lock()) {
    delegate->runOpenPanel(*this, parameters, frame, completion);
  } else {
    completion(std::nullopt);
  }
  return *answer;
}

}  // namespace platform
