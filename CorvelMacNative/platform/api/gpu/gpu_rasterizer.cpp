// The stand-in GPU's rasteriser: clears a pass's target and draws triangles with the programs'
// C++ functions. Pixels are covered by their centres, with a tie rule that gives a pixel on an
// edge shared by two triangles to exactly one of them; varyings are interpolated linearly in
// screen space (exact for the flat quads drawn here, whose w is 1). The target's rows are split
// into bands drawn on up to four threads at once. A fragment function with a texel form draws
// its spans straight into the target.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "CorvelMacNative/platform/api/gpu/gpu_cpu_objects.h"

namespace platform::gpu_cpu {

namespace {

// Threads that draw bands of rows with the caller, one per processor up to four in all: a 2160p
// target at 60 frames a second fits, and a frame costs the machine no more processor time than
// its pixels need. There are several bands per thread, and each thread takes the next band left
// when it is done with one, so a thread that the machine holds back delays the pass by a small
// band, not by its share of the target.
class BandPool {
 public:
  BandPool() {
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    const unsigned helpers = std::min(hardware, 4u) - 1;
    for (unsigned i = 0; i < helpers; ++i) threads_.emplace_back([this] { helperLoop(); });
  }
  ~BandPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

  int bandCount() const { return 4 * (int(threads_.size()) + 1); }

  // Calls work(band) for every band in 0..bandCount()-1 and returns when all are done. One
  // caller at a time.
  void run(const std::function<void(int)>& work) {
    std::lock_guard serial(runMutex_);
    {
      std::lock_guard lock(mutex_);
      work_ = &work;
      nextBand_ = 0;
      pending_ = int(threads_.size());
      ++generation_;
    }
    wake_.notify_all();
    drawBands(work);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return pending_ == 0; });
    work_ = nullptr;
  }

 private:
  // Takes bands until none is left.
  void drawBands(const std::function<void(int)>& work) {
    const int count = bandCount();
    for (int band = nextBand_.fetch_add(1); band < count; band = nextBand_.fetch_add(1)) work(band);
  }

  void helperLoop() {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      const std::function<void(int)>* work = work_;
      lock.unlock();
      drawBands(*work);
      lock.lock();
      if (--pending_ == 0) done_.notify_one();
    }
  }

  std::mutex runMutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> threads_;
  const std::function<void(int)>* work_ = nullptr;
  std::uint64_t generation_ = 0;
  std::atomic<int> nextBand_{0};
  int pending_ = 0;
  bool stopping_ = false;
};

BandPool& bandPool() {
  static BandPool pool;
  return pool;
}

struct ScreenVertex {
  double x = 0, y = 0;  // pixels, y down
  float varyings[kGpuMaxVaryings] = {};
};

// One edge as a*x + b*y + c, non-negative inside a triangle of positive orientation.
struct Edge {
  double a = 0, b = 0, c = 0;
  bool includesTies = false;

  static Edge through(const ScreenVertex& p, const ScreenVertex& q) {
    Edge e;
    e.a = p.y - q.y;
    e.b = q.x - p.x;
    e.c = -(e.a * p.x + e.b * p.y);
    // The same edge seen from the neighbouring triangle has (a, b) negated, so exactly one of
    // the two takes the pixels lying on it.
    e.includesTies = e.a > 0 || (e.a == 0 && e.b > 0);
    return e;
  }
  bool covers(double x, double y) const {
    const double value = a * x + b * y + c;
    return value > 0 || (value == 0 && includesTies);
  }
};

struct Triangle {
  ScreenVertex v[3];
  Edge edges[3];
  double area = 0;
  double varyingAtOrigin[kGpuMaxVaryings] = {};
  double varyingDx[kGpuMaxVaryings] = {};
  double varyingDy[kGpuMaxVaryings] = {};
  float varyingSteps[kGpuMaxVaryings] = {};
  double minY = 0, maxY = 0;

  bool prepare() {
    area = (v[1].x - v[0].x) * (v[2].y - v[0].y) - (v[2].x - v[0].x) * (v[1].y - v[0].y);
    if (!(std::fabs(area) > 0) || !std::isfinite(area)) return false;
    if (area < 0) {
      std::swap(v[1], v[2]);
      area = -area;
    }
    edges[0] = Edge::through(v[1], v[2]);
    edges[1] = Edge::through(v[2], v[0]);
    edges[2] = Edge::through(v[0], v[1]);
    // Barycentric weight of vertex i at (x, y) is edge i's value / area, itself linear.
    for (int k = 0; k < kGpuMaxVaryings; ++k) {
      double dx = 0, dy = 0, origin = 0;
      for (int i = 0; i < 3; ++i) {
        dx += edges[i].a / area * v[i].varyings[k];
        dy += edges[i].b / area * v[i].varyings[k];
        origin += edges[i].c / area * v[i].varyings[k];
      }
      varyingDx[k] = dx, varyingDy[k] = dy, varyingAtOrigin[k] = origin;
      varyingSteps[k] = float(dx);
    }
    minY = std::min({v[0].y, v[1].y, v[2].y});
    maxY = std::max({v[0].y, v[1].y, v[2].y});
    return true;
  }

  bool covers(double x, double y) const {
    return edges[0].covers(x, y) && edges[1].covers(x, y) && edges[2].covers(x, y);
  }

  // The covered pixels [first, last] of row y of a band of rows [y0, y1), clipped to
  // 0..width-1; false when none.
  bool rowSpan(int y, int y0, int y1, int width, int& first, int& last) const {
    const int top = std::max(y0, int(std::clamp(std::floor(minY), 0.0, double(y1))));
    const int bottom = std::min(y1, int(std::clamp(std::ceil(maxY) + 1, 0.0, double(y1))));
    return y >= top && y < bottom && span(y, width, first, last);
  }

  // The covered pixels [first, last] of row y, clipped to 0..width-1; false when none.
  bool span(int y, int width, int& first, int& last) const {
    const double cy = y + 0.5;
    double lo = -1.0, hi = double(width);
    for (const Edge& e : edges) {
      const double rest = e.b * cy + e.c;
      if (e.a > 0) {
        lo = std::max(lo, -rest / e.a - 0.5);
      } else if (e.a < 0) {
        hi = std::min(hi, -rest / e.a - 0.5);
      } else if (rest < 0 || (rest == 0 && !e.includesTies)) {
        return false;
      }
    }
    first = int(std::clamp(std::floor(lo) - 1, 0.0, double(width - 1)));
    last = int(std::clamp(std::ceil(hi) + 1, 0.0, double(width - 1)));
    while (first <= last && !covers(first + 0.5, cy)) ++first;
    while (last >= first && !covers(last + 0.5, cy)) --last;
    return first <= last;
  }
};

// The screen-space vertices of a draw, in primitive order (three per triangle).
std::vector<ScreenVertex> shadeVertices(const Draw& draw, std::int64_t width, std::int64_t height) {
  std::vector<ScreenVertex> out;
  const GpuBytes bytes{draw.vertexBytes.data(), draw.vertexBytes.size()};
  for (std::uint32_t i = 0; i < draw.vertexCount; ++i) {
    const GpuVertexOutput o = draw.pipeline->vertex->vertex(draw.vertexStart + i, bytes);
    const float w = o.position.w != 0 ? o.position.w : 1.0f;
    ScreenVertex s;
    s.x = (double(o.position.x) / w + 1.0) * 0.5 * double(width);
    s.y = (1.0 - double(o.position.y) / w) * 0.5 * double(height);
    std::copy(std::begin(o.varyings), std::end(o.varyings), s.varyings);
    out.push_back(s);
  }
  return out;
}

std::vector<Triangle> assemble(const std::vector<ScreenVertex>& vertices, GpuPrimitiveType type) {
  std::vector<Triangle> triangles;
  const std::size_t n = vertices.size();
  const auto add = [&](std::size_t a, std::size_t b, std::size_t c) {
    Triangle t;
    t.v[0] = vertices[a], t.v[1] = vertices[b], t.v[2] = vertices[c];
    if (t.prepare()) triangles.push_back(t);
  };
  if (type == GpuPrimitiveType::triangle) {
    for (std::size_t i = 0; i + 2 < n; i += 3) add(i, i + 1, i + 2);
  } else {
    for (std::size_t i = 0; i + 2 < n; ++i) add(i, i + 1, i + 2);
  }
  return triangles;
}

struct Prepared {
  const Draw* draw;
  std::vector<Triangle> triangles;
  std::array<GpuSampledTexture, kMaxTextures> textures;
};

// Clears the pixels of rows [y0, y1) that no draw of the pass covers: the draws write every pixel
// they cover, so clearing those first would only be overwritten.
void clearUncoveredRows(const Texture& target, const std::vector<Prepared>& prepared, int y0, int y1,
                        const std::array<double, 4>& colour) {
  const std::uint8_t px[4] = {gpuUnorm8(float(colour[2])), gpuUnorm8(float(colour[1])),
                              gpuUnorm8(float(colour[0])), gpuUnorm8(float(colour[3]))};
  std::uint32_t texel;
  std::memcpy(&texel, px, sizeof texel);
  const int width = int(target.width());
  std::vector<std::pair<int, int>> covered;
  for (int y = y0; y < y1; ++y) {
    covered.clear();
    for (const Prepared& p : prepared) {
      for (const Triangle& t : p.triangles) {
        int first = 0, last = -1;
        if (t.rowSpan(y, y0, y1, width, first, last)) covered.emplace_back(first, last);
      }
    }
    std::sort(covered.begin(), covered.end());
    std::uint8_t* row = target.texels() + std::size_t(y) * target.bytesPerRow();
    int x = 0;
    const auto clearTo = [&](int end) {
      for (; x < end; ++x) std::memcpy(row + 4 * std::size_t(x), &texel, sizeof texel);
    };
    for (const auto& [first, last] : covered) {
      clearTo(first);
      x = std::max(x, last + 1);
    }
    clearTo(width);
  }
}

void drawRows(const Texture& target, const Draw& draw, const std::vector<Triangle>& triangles,
              const GpuSampledTexture* textures, int y0, int y1) {
  const int width = int(target.width());
  std::vector<GpuFloat4> colours(static_cast<std::size_t>(width));
  float varyings[kGpuMaxVaryings];
  GpuFragmentSpan span;
  span.varyings = varyings;
  span.buffer0 = {draw.fragmentBytes.data(), draw.fragmentBytes.size()};
  span.textures = textures;
  span.textureCount = kMaxTextures;
  span.out = colours.data();
  const GpuFragmentTexelsFunction fragmentTexels = draw.pipeline->fragment->fragmentTexels;
  for (const Triangle& t : triangles) {
    span.varyingSteps = t.varyingSteps;
    for (int y = y0; y < y1; ++y) {
      int first = 0, last = -1;
      if (!t.rowSpan(y, y0, y1, width, first, last)) continue;
      const double cx = first + 0.5, cy = y + 0.5;
      for (int k = 0; k < kGpuMaxVaryings; ++k)
        varyings[k] = float(t.varyingAtOrigin[k] + t.varyingDx[k] * cx + t.varyingDy[k] * cy);
      span.x = first;
      span.y = y;
      span.count = last - first + 1;
      std::uint8_t* texels = target.texels() + std::size_t(y) * target.bytesPerRow() + 4 * std::size_t(first);
      if (fragmentTexels && fragmentTexels(span, texels)) continue;
      draw.pipeline->fragment->fragment(span);
      gpuStoreBgra8(colours.data(), span.count, texels);
    }
  }
}

}  // namespace

void runPass(const Pass& pass) {
  const Texture& target = *pass.target;
  const int height = int(target.height());
  if (target.pixelFormat() != GpuPixelFormat::bgra8Unorm || height <= 0) return;

  std::vector<Prepared> prepared;
  for (const Draw& draw : pass.draws) {
    if (!draw.pipeline) continue;
    Prepared p{&draw, assemble(shadeVertices(draw, target.width(), height), draw.type), {}};
    for (int i = 0; i < kMaxTextures; ++i) {
      if (draw.textures[std::size_t(i)])
        p.textures[std::size_t(i)] = draw.textures[std::size_t(i)]->sampled();
    }
    prepared.push_back(std::move(p));
  }

  BandPool& pool = bandPool();
  const int bands = pool.bandCount();
  pool.run([&](int band) {
    const int y0 = int(std::int64_t(height) * band / bands);
    const int y1 = int(std::int64_t(height) * (band + 1) / bands);
    if (pass.loadAction == GpuLoadAction::clear)
      clearUncoveredRows(target, prepared, y0, y1, pass.clearColor);
    for (const Prepared& p : prepared) drawRows(target, *p.draw, p.triangles, p.textures.data(), y0, y1);
  });
}

}  // namespace platform::gpu_cpu
