// Scrolling: a scroll view shows part of its document view through its clip view, whose bounds
// origin says which part; the scroller settings are recorded for renderers and tests. Main thread
// only.
#pragma once

#include <memory>

#include "CorvelMacNative/platform/api/drawing/color.h"
#include "CorvelMacNative/platform/api/windows/view.h"

namespace platform {

// Shows its document view from the bounds origin on, in the document's own orientation (a
// flipped document is shown from its top), and cuts it off at its bounds.
class ClipView : public View {
 public:
  ClipView();

  const std::shared_ptr<View>& documentView() const { return documentView_; }
  void setDocumentView(std::shared_ptr<View> view);
  // The document's point shown at the clip view's origin corner.
  Point boundsOrigin() const { return origin_; }
  // Scrolls to `origin`, kept within the document (nothing to scroll: (0, 0)).
  void scrollToPoint(Point origin);
  // The largest origin the document allows now.
  Point maximumOrigin() const;

  void layout() override;

 private:
  void placeDocument();
  std::shared_ptr<View> documentView_;
  Point origin_;
};

enum class ScrollerStyle { legacy, overlay };
enum class BorderType { none, line, bezel, groove };

class ScrollView : public View {
 public:
  explicit ScrollView(const Rect& frame = {});

  const std::shared_ptr<ClipView>& contentView() const { return clipView_; }
  std::shared_ptr<View> documentView() const { return clipView_->documentView(); }
  void setDocumentView(std::shared_ptr<View> view) { clipView_->setDocumentView(std::move(view)); }

  bool drawsBackground = true;
  Color backgroundColor{1, 1, 1, 1};
  bool hasVerticalScroller = false;
  bool hasHorizontalScroller = false;
  bool autohidesScrollers = false;
  ScrollerStyle scrollerStyle = ScrollerStyle::legacy;
  BorderType borderType = BorderType::none;

  // The scrollers follow the clip view's origin; the origin they show is recorded.
  void reflectScrolledClipView(const ClipView& clipView) { reflectedOrigin_ = clipView.boundsOrigin(); }
  Point reflectedOrigin() const { return reflectedOrigin_; }

  // The clip view fills the scroll view.
  void layout() override;
  void draw(GraphicsContext& context, const Rect& dirtyRect) override;
  // A wheel turn scrolls the document (a positive delta towards its start).
  bool scrollWheel(const Event& event) override;

 private:
  std::shared_ptr<ClipView> clipView_;
  Point reflectedOrigin_;
};

}  // namespace platform
