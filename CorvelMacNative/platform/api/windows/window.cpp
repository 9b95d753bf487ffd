/*
 * Models a window's geometry, content, ordering, occlusion, full screen and closing. Geometry
 * changes go through setFrame, which stores the frame, resizes the content view, notifies the
 * delegate, checks the screen and then tells the native peer, if there is one. Ordering and key
 * status are passed to the application, which must have the window registered. State is generally
 * updated before the delegate hears of it, so a callback reads the new values.
 */
#include "CorvelMacNative/platform/api/windows/window.h"

#include <algorithm>
#include <functional>

#include "CorvelMacNative/platform/api/runloop/main_thread.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/view.h"
#include "CorvelMacNative/platform/api/windows/window_system.h"

namespace platform {

namespace {

std::uint32_t nextWindowNumber = kOwnWindowNumberBase;

// Depth first: children are asked before their parent, and a hidden view shuts out its whole
// subtree.
bool offerKeyEquivalent(View& view, const Event& event) {
  if (view.isHidden()) return false;
  // Iterates over a copy, which keeps the children alive and the loop valid if a handler adds or
  // removes subviews.
  for (const auto& child : std::vector<std::shared_ptr<View>>(view.subviews())) {
    if (offerKeyEquivalent(*child, event)) return true;
  }
  return view.performKeyEquivalent(event);
}

}  // namespace

Window::Window(Application& application, const Rect& contentRect, std::uint64_t styleMask, Backing backing,
               bool defer)
    : application_(application),
      number_(nextWindowNumber++),
      styleMask_(styleMask),
      backing_(backing),
      deferred_(defer) {
  CORVEL_ASSERT_MAIN_THREAD();
  // Set directly rather than through setFrame, so no notices go out and minSize plays no part. A
  // titled window with 800 by 600 content gets a frame 628 high.
  frame_ = frameRectForContentRect(contentRect);
  application_.registerWindow(this);
  auto content = std::make_shared<View>(Rect{0, 0, contentRect.width, contentRect.height});
  setContentView(std::move(content));
  const auto screen = this->screen();
  // Records the starting screen and scale, so that the first setFrame reports a change only if
  // there is one.
  if (screen) lastScreenId_ = screen->id;
  lastBackingScale_ = backingScaleFactor();
  peer_ = systemWindowSystem().makePeer(*this);
}

void Window::tellPeer(void (WindowPeer::*change)()) {
  if (peer_) ((*peer_).*change)();
}

Window::~Window() {
  CORVEL_ASSERT_MAIN_THREAD();
  // The content view is shared and may outlive the window, so its pointer back is cleared.
  if (contentView_) contentView_->setWindow(nullptr);
  application_.unregisterWindow(this);
}

void Window::setStyleMask(std::uint64_t mask) {
  CORVEL_ASSERT_MAIN_THREAD();
  // Must be read before the mask changes, since the conversion depends on it. Dropping the title
  // bar from a frame 628 high leaves 600.
  const Rect content = contentRect();
  styleMask_ = mask;
  // The content keeps its place; the frame grows or loses the title bar.
  setFrame(frameRectForContentRect(content));
}

Rect Window::contentRectForFrameRect(const Rect& frame) const {
  if (!drawsTitleBar()) return frame;
  // The origin is at the bottom left and the bar at the top, so only the height changes. A frame
  // 20 high under a 28-point bar gives 0, not -8.
  return {frame.x, frame.y, frame.width, std::max(frame.height - titleBarHeight_, 0.0)};
}

Rect Window::frameRectForContentRect(const Rect& content) const {
  if (!drawsTitleBar()) return content;
  return {content.x, content.y, content.width, content.height + titleBarHeight_};
}

void Window::setTitleBarHeight(double height) {
  CORVEL_ASSERT_MAIN_THREAD();
  const Rect content = contentRect();
  titleBarHeight_ = std::max(height, 0.0);
  setFrame(frameRectForContentRect(content));
}

void Window::setFrame(const Rect& requested, bool /*display*/) {
  CORVEL_ASSERT_MAIN_THREAD();
  Rect frame = requested;
  // In full screen the frame is taken as given, even when it is smaller than minSize.
  if (!isFullScreen()) {
    frame.width = std::max(frame.width, minSize.width);
    frame.height = std::max(frame.height, minSize.height);
  }
  // The local copies decide which notices go out, so a delegate that moves the window again from
  // windowDidMove does not alter this call's comparisons.
  const Rect old = frame_;
  frame_ = frame;
  const Rect content = contentRect();
  if (contentView_) contentView_->setFrame({0, 0, content.width, content.height});
  if (old.x != frame.x || old.y != frame.y) notify([&](WindowDelegate& d) { d.windowDidMove(*this); });
  if (old.width != frame.width || old.height != frame.height) {
    notify([&](WindowDelegate& d) { d.windowDidResize(*this); });
  }
  checkScreenChange();
  tellPeer(&WindowPeer::frameChanged);
}

void Window::checkScreenChange() {
  const auto screen = this->screen();
  const std::optional<std::uint32_t> id = screen ? std::optional(screen->id) : std::nullopt;
  // Being on no screen counts as a change too. The new id is stored before the notice, so a
  // setFrame made by the delegate does not report the same change twice.
  if (id != lastScreenId_) {
    lastScreenId_ = id;
    notify([&](WindowDelegate& d) { d.windowDidChangeScreen(*this); });
  }
  // Checked apart from the id: moving between two screens of scale 2 changes the screen but not
  // the backing.
  const double scale = backingScaleFactor();
  if (scale != lastBackingScale_) {
    lastBackingScale_ = scale;
    if (contentView_) contentView_->backingPropertiesDidChange();
  }
}

double Window::backingScaleFactor() const {
  if (const auto screen = this->screen()) return screen->scale;
  if (const auto main = application_.mainScreen()) return main->scale;
  return 1;
}

void Window::setContentSize(Size size) {
  // With content at y 100 and height 400, a new height of 300 gives y 500 - 300 = 200.
  const Rect content = contentRect();
  // The top edge stays where it is, as when a window is resized by its content.
  const Rect next =
      frameRectForContentRect({content.x, maxY(content) - size.height, size.width, size.height});
  setFrame(next);
}

void Window::center() {
  std::optional<Display> target = screen();
  if (!target) target = application_.mainScreen();
  if (!target) return;
  const Rect area = target->visibleFrame;
  // An 800 by 628 frame in a 1440 by 900 area at the origin lands at (320, 136).
  setFrameOrigin({area.x + (area.width - frame_.width) / 2, area.y + (area.height - frame_.height) / 2});
}

std::optional<Display> Window::screen() const {
  std::optional<Display> best;
  double bestArea = 0;
  for (const Display& display : application_.screens()) {
    if (const auto overlap = intersection(display.frame, frame_)) {
      const double area = overlap->width * overlap->height;
      // The strict comparison gives a tie to the display listed first, and a zero-area overlap
      // counts as none.
      if (area > bestArea) {
        bestArea = area;
        best = display;
      }
    }
  }
  return best;
}

void Window::setContentView(std::shared_ptr<View> view) {
  CORVEL_ASSERT_MAIN_THREAD();
  if (contentView_ == view) return;
  if (contentView_) {
    if (contentView_->superview() != nullptr) contentView_->removeFromSuperview();
    contentView_->setWindow(nullptr);
  }
  contentView_ = std::move(view);
  if (contentView_) {
    // The new view may still sit in another view's tree, so it is taken out before it is sized and
    // given this window. Null is allowed and leaves the window without content.
    contentView_->removeFromSuperview();
    const Rect content = contentRect();
    contentView_->setFrame({0, 0, content.width, content.height});
    contentView_->setWindow(this);
  }
}

// firstResponder_ is a bare pointer, so it has to be cleared before the leaving view can be
// destroyed.
void Window::viewLeaving(View* view) {
  // The first responder leaves with its view (or with any ancestor of it).
  for (Responder* r = firstResponder_; r != nullptr && r != this; r = r->nextResponder()) {
    if (r == view) {
      firstResponder_ = nullptr;
      return;
    }
  }
}

bool Window::makeFirstResponder(Responder* responder) {
  // Both cases are stored as null, so firstResponder() returns null, not the window. A refusal
  // below leaves the current responder in place.
  if (responder == nullptr || responder == this) {
    firstResponder_ = nullptr;
    return true;
  }
  if (!responder->acceptsFirstResponder()) return false;
  firstResponder_ = responder;
  return true;
}

void Window::orderFront() {
  CORVEL_ASSERT_MAIN_THREAD();
  // Ordering a closed window in reopens it, so a later close() sends windowWillClose again.
  if (closed_) closed_ = false;
  const bool wasVisible = visible_;
  visible_ = true;
  application_.orderIn(this);
  if (!wasVisible) updateOcclusion();
}

void Window::orderFrontRegardless() { orderFront(); }

void Window::orderOut() {
  CORVEL_ASSERT_MAIN_THREAD();
  if (!visible_) return;
  visible_ = false;
  application_.orderOutWindow(this);
  updateOcclusion();
}

void Window::makeKeyWindow() {
  CORVEL_ASSERT_MAIN_THREAD();
  if (!canBecomeKeyWindow()) return;
  application_.setKeyWindow(this);
  // Asked separately, because a Panel may become key but refuses to be main.
  if (canBecomeMainWindow()) application_.setMainWindow(this);
}

void Window::makeKeyAndOrderFront() {
  orderFront();
  makeKeyWindow();
}

bool Window::isKeyWindow() const { return application_.keyWindow() == this; }
bool Window::isMainWindow() const { return application_.mainWindow() == this; }

bool Window::canBecomeKeyWindow() const {
  return (styleMask_ & (style::titled | style::resizable)) != 0 || isFullScreen();
}

bool Window::canBecomeMainWindow() const {
  return (styleMask_ & (style::titled | style::resizable)) != 0 || isFullScreen();
}

void Window::miniaturize() {
  CORVEL_ASSERT_MAIN_THREAD();
  if (miniaturized_ || !visible_) return;
  miniaturized_ = true;
  // Goes to the application directly instead of through orderOut(), which would send the occlusion
  // notice before windowDidMiniaturize.
  application_.orderOutWindow(this);
  visible_ = false;
  notify([&](WindowDelegate& d) { d.windowDidMiniaturize(*this); });
  updateOcclusion();
}

void Window::deminiaturize() {
  CORVEL_ASSERT_MAIN_THREAD();
  if (!miniaturized_) return;
  miniaturized_ = false;
  visible_ = true;
  application_.orderIn(this);
  notify([&](WindowDelegate& d) { d.windowDidDeminiaturize(*this); });
  makeKeyWindow();
  updateOcclusion();
}

std::uint32_t Window::occlusionState() const {
  return visible_ && !miniaturized_ && !covered_ ? kOcclusionVisible : 0;
}

void Window::setCoveredByOtherWindows(bool covered) {
  covered_ = covered;
  updateOcclusion();
}

void Window::updateOcclusion() {
  const std::uint32_t now = occlusionState();
  // Only a real change is reported: covering a hidden window keeps the state at 0 and sends
  // nothing.
  if (now == lastOcclusion_) return;
  lastOcclusion_ = now;
  notify([&](WindowDelegate& d) { d.windowDidChangeOcclusionState(*this); });
}

void Window::toggleFullScreen() {
  CORVEL_ASSERT_MAIN_THREAD();
  if (inTransition_) return;
  const bool enter = !isFullScreen();
  // Only entering is restricted; a window already in full screen can leave whatever its style.
  if (enter && (styleMask_ & style::resizable) == 0 &&
      (collectionBehavior & collection::fullScreenPrimary) == 0) {
    return;
  }
  beginFullScreenTransition(enter);
  // When the peer accepts, the transition stays open until fullScreenChangedBySystem ends it.
  // Without a peer, or if it declines, the timer below does so.
  if (peer_ && !closed_ && peer_->requestFullScreen(enter)) return;
  // The window may be gone when the transition ends; the application outlives the queue work
  // only while this window is registered with it.
  Application* app = &application_;
  app->queue().asyncAfter(app->fullScreenTransitionTime, [app, self = this, enter] {
    const auto& windows = app->windows_;
    if (std::find(windows.begin(), windows.end(), self) == windows.end()) return;
    self->finishFullScreenTransition(enter);
  });
}

void Window::fullScreenChangedBySystem(bool enter) {
  CORVEL_ASSERT_MAIN_THREAD();
  if (enter == isFullScreen() && !inTransition_) return;
  // After toggleFullScreen the will- notice has already gone out. A change the user made through
  // the system has not been announced, so it is begun and finished here.
  if (!inTransition_) beginFullScreenTransition(enter);
  finishFullScreenTransition(enter, false);
}

void Window::beginFullScreenTransition(bool enter) {
  inTransition_ = true;
  notify([&](WindowDelegate& d) {
    if (enter) {
      d.windowWillEnterFullScreen(*this);
    } else {
      d.windowWillExitFullScreen(*this);
    }
  });
}

void Window::finishFullScreenTransition(bool enter, bool placeOnScreen) {
  if (enter) {
    frameBeforeFullScreen_ = frame_;
    const auto target = screen() ? screen() : application_.mainScreen();
    // The style bit changes before setFrame in both branches. On entry this drops the title bar
    // and minSize, so the content fills the screen; on exit both apply again to the restored
    // frame.
    styleMask_ |= style::fullScreen;
    if (target && placeOnScreen) setFrame(target->frame);
  } else {
    styleMask_ &= ~style::fullScreen;
    if (frameBeforeFullScreen_ && placeOnScreen) setFrame(*frameBeforeFullScreen_);
    frameBeforeFullScreen_.reset();
  }
  // Cleared before the notice, so a delegate can call toggleFullScreen from it.
  inTransition_ = false;
  notify([&](WindowDelegate& d) {
    if (enter) {
      d.windowDidEnterFullScreen(*this);
    } else {
      d.windowDidExitFullScreen(*this);
    }
  });
}

void Window::close() {
  CORVEL_ASSERT_MAIN_THREAD();
  if (closed_) return;
  notify([&](WindowDelegate& d) { d.windowWillClose(*this); });
  tellPeer(&WindowPeer::willClose);
  closed_ = true;
  miniaturized_ = false;
  // Does nothing more if the window is already out, as a miniaturised one is. The application is
  // told last, once the window is marked closed and off screen.
  orderOut();
  application_.windowClosed(this);
}

void Window::performClose() {
  if (closed_) return;
  // With no delegate, or one that has since been destroyed, the window closes without asking.
  if (auto delegate = delegate_.lock(); delegate && !delegate->windowShouldClose(*this)) return;
  close();
}

bool Window::performKeyEquivalent(const Event& event) {
  return contentView_ != nullptr && offerKeyEquivalent(*contentView_, event);
}

}  // namespace platform
