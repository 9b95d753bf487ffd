// Points, sizes, rectangles and rectangle arithmetic in screen points.
#pragma once

#include <algorithm>
#include <optional>

namespace platform {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

inline double minX(const Rect& r) { return r.x; }
inline double minY(const Rect& r) { return r.y; }
inline double maxX(const Rect& r) { return r.x + r.width; }
inline double maxY(const Rect& r) { return r.y + r.height; }
inline double midX(const Rect& r) { return r.x + r.width / 2; }
inline double midY(const Rect& r) { return r.y + r.height / 2; }
inline Point origin(const Rect& r) { return {r.x, r.y}; }
inline Size size(const Rect& r) { return {r.width, r.height}; }
inline Rect makeRect(Point o, Size s) { return {o.x, o.y, s.width, s.height}; }

inline bool isEmpty(const Rect& r) { return r.width <= 0 || r.height <= 0; }

// Half-open on the far edges, as hit testing counts: a point on the right or top edge is outside.
inline bool contains(const Rect& r, Point p) {
  return p.x >= r.x && p.x < maxX(r) && p.y >= r.y && p.y < maxY(r);
}

// The overlap of two rectangles, or nothing when they do not overlap with a positive area.
inline std::optional<Rect> intersection(const Rect& a, const Rect& b) {
  const double x0 = std::max(a.x, b.x);
  const double y0 = std::max(a.y, b.y);
  const double x1 = std::min(maxX(a), maxX(b));
  const double y1 = std::min(maxY(a), maxY(b));
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

// The smallest rectangle holding both; an empty rectangle adds nothing.
inline Rect unionOf(const Rect& a, const Rect& b) {
  if (isEmpty(a)) return b;
  if (isEmpty(b)) return a;
  const double x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  return {x0, y0, std::max(maxX(a), maxX(b)) - x0, std::max(maxY(a), maxY(b)) - y0};
}

inline Rect insetBy(const Rect& r, double dx, double dy) {
  return {r.x + dx, r.y + dy, r.width - 2 * dx, r.height - 2 * dy};
}

}  // namespace platform
