/*
 * Connects a web view to the engine that loads and runs its pages. The constructor settles the
 * configuration and then makes the engine, and the page calls pass straight through to it. The
 * content controller stores message handlers by name, and the response type finds headers whatever
 * their letter case. The view itself paints only a plain backdrop.
 */
#include "CorvelMacNative/platform/api/windows/web_view.h"

#include <cctype>

#include "CorvelMacNative/platform/api/drawing/graphics_context.h"
#include "CorvelMacNative/platform/api/runloop/main_thread.h"

namespace platform {

namespace {

std::string lowered(const std::string& text) {
  std::string out = text;
  // std::tolower is undefined for negative values, which a plain char can hold for bytes above
  // 127, hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<std::string> UrlResponse::header(const std::string& name) const {
  const std::string wanted = lowered(name);
  // The map's keys differ by case, so "Content-Type" and "content-type" can both be present; the
  // first in map order wins.
  for (const auto& [key, value] : headers) {
    if (lowered(key) == wanted) return value;
  }
  return std::nullopt;
}

bool UserContentController::addScriptMessageHandler(std::shared_ptr<ScriptMessageHandler> handler,
                                                    const std::string& name) {
  // A null handler is refused too, so a null from handler() means that the name is not registered.
  if (!handler || handlers_.count(name) != 0) return false;
  handlers_.emplace(name, std::move(handler));
  return true;
}

std::shared_ptr<ScriptMessageHandler> UserContentController::handler(const std::string& name) const {
  auto found = handlers_.find(name);
  return found == handlers_.end() ? nullptr : found->second;
}

std::vector<std::string> UserContentController::handlerNames() const {
  std::vector<std::string> names;
  for (const auto& entry : handlers_) names.push_back(entry.first);
  return names;
}

WebView::WebView(const Rect& frame, WebViewConfiguration configuration)
    : View(frame), configuration_(std::move(configuration)) {
  CORVEL_ASSERT_MAIN_THREAD();
  // A caller may have cleared the controller. It is replaced before the engine is made, because
  // the engine gets this view and may read its configuration.
  if (!configuration_.userContentController) {
    configuration_.userContentController = std::make_shared<UserContentController>();
  }
  engine_ = makeWebEngine(*this);
}

WebView::~WebView() = default;

void WebView::load(const UrlRequest& request) {
  CORVEL_ASSERT_MAIN_THREAD();
  engine_->load(request);
}

void WebView::loadHtmlString(const std::string& html, const std::optional<Url>& baseUrl) {
  CORVEL_ASSERT_MAIN_THREAD();
  engine_->loadHtmlString(html, baseUrl);
}

void WebView::reload() {
  CORVEL_ASSERT_MAIN_THREAD();
  engine_->reload();
}

void WebView::stopLoading() {
  CORVEL_ASSERT_MAIN_THREAD();
  engine_->stopLoading();
}

void WebView::evaluateJavaScript(const std::string& script, JavaScriptCompletion completion) {
  CORVEL_ASSERT_MAIN_THREAD();
  engine_->evaluateJavaScript(script, std::move(completion));
}

std::optional<Url> WebView::url() const { return engine_->url(); }

bool WebView::isLoading() const { return engine_->isLoading(); }

void WebView::draw(GraphicsContext& context, const Rect&) {
  if (!drawsBackground) return;
  context.setFillColor(Color{1, 1, 1, 1});
  context.fillRect(bounds());
}

}  // namespace platform
