// The video program's three functions in C++, single precision, for a GPU that runs on the CPU;
// each follows its shading-language counterpart in video_shader_source.cpp line for line.
#include "CorvelMacNative/daemon/video_shader_program.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace shell {

namespace {

using platform::GpuBytes;
using platform::GpuFloat4;
using platform::GpuFragmentSpan;
using platform::GpuSampledTexture;
using platform::GpuVertexOutput;

constexpr std::uint32_t kFullRange = 1u << 0;
constexpr std::uint32_t kBt601 = 1u << 1;

VideoUniforms uniformsFrom(GpuBytes bytes) {
  // Unset bytes read as zeros, as an unbound buffer does.
  VideoUniforms u{0, 0, 0, 0, 0, 0, 0, 0};
  if (bytes.data && bytes.size >= sizeof u) std::memcpy(&u, bytes.data, sizeof u);
  return u;
}

// std::clamp's result (NaN and signed zeros included) without branches: max, then min.
float clampf(float value, float low, float high) { return std::min(std::max(value, low), high); }

float saturate(float value) { return clampf(value, 0.0f, 1.0f); }

float casPeak(float sharpness) { return -1.0f / (8.0f + (5.0f - 8.0f) * std::clamp(sharpness, 0.0f, 1.0f)); }

bool sharpens(const VideoUniforms& u) { return u.enableCas != 0 && u.sharpness > 0.001f; }

GpuVertexOutput videoVertex(std::uint32_t vertexId, GpuBytes buffer0) {
  static constexpr float kPositions[4][2] = {{-1, 1}, {-1, -1}, {1, 1}, {1, -1}};
  static constexpr float kUvs[4][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
  const VideoUniforms u = uniformsFrom(buffer0);
  const std::uint32_t i = vertexId & 3u;
  GpuVertexOutput out;
  out.position = {kPositions[i][0] * u.scaleX, kPositions[i][1] * u.scaleY, 0.0f, 1.0f};
  out.varyings[0] = kUvs[i][0];
  out.varyings[1] = kUvs[i][1];
  return out;
}

// Texture coordinates of pixel i of a span.
struct SpanCoordinates {
  const GpuFragmentSpan& span;
  float u(int i) const { return span.varyings[0] + span.varyingSteps[0] * float(i); }
  float v(int i) const { return span.varyings[1] + span.varyingSteps[1] * float(i); }
};

bool bound(const GpuFragmentSpan& span, int index) {
  return index < span.textureCount && span.textures[index].texels != nullptr;
}

void fillOpaqueBlack(const GpuFragmentSpan& span) {
  std::fill(span.out, span.out + span.count, GpuFloat4{0, 0, 0, 1});
}

// The rows a pixel samples (above, its own, below), found again only when v changes along the
// span; the quad drawn here is axis-aligned, so that is once per span. Every sample is the same
// bilinear sample at the same coordinates as sampling each one on its own.
struct RowSamplers {
  platform::GpuSampledRow above, centre, below;
  float v = 0;
  bool valid = false;

  void update(const GpuSampledTexture& texture, float y, float tsY, bool neighbours) {
    if (valid && y == v) return;
    centre = platform::gpuSampledRow(texture, y);
    if (neighbours) {
      above = platform::gpuSampledRow(texture, y - tsY);
      below = platform::gpuSampledRow(texture, y + tsY);
    }
    v = y;
    valid = true;
  }
};

// Four pixels at a time: the same single-precision operations in the same order on each lane
// (GCC and Clang vector types), so a pixel has the same value as when drawn on its own.
using Float4 = float __attribute__((vector_size(16)));
using Int4 = std::int32_t __attribute__((vector_size(16)));

template <class T>
T splat(float value) {
  if constexpr (std::is_same_v<T, float>) {
    return value;
  } else {
    return T{value, value, value, value};
  }
}
// std::min and std::max of two values, as they compare.
template <class T>
T minOf(T a, T b) {
  return b < a ? b : a;
}
template <class T>
T maxOf(T a, T b) {
  return a < b ? b : a;
}
template <class T>
T clampOf(T value, float low, float high) {
  return minOf(maxOf(value, splat<T>(low)), splat<T>(high));
}
float sqrtOf(float value) { return std::sqrt(value); }
Float4 sqrtOf(Float4 value) {
  return Float4{std::sqrt(value[0]), std::sqrt(value[1]), std::sqrt(value[2]), std::sqrt(value[3])};
}

// Contrast-adaptive sharpening of the centre luma yc from its neighbours above (ya), left (yb),
// right (yd) and below (ye).
template <class T>
T sharpenedLuma(T ya, T yb, T yc, T yd, T ye, float peak) {
  const T mn = minOf(minOf(minOf(minOf(yb, yd), ya), ye), yc);  // std::min({yb, yd, ya, ye, yc})
  const T mx = maxOf(maxOf(maxOf(maxOf(yb, yd), ya), ye), yc);
  const T amp = sqrtOf(clampOf(minOf(mn, splat<T>(1.0f) - mx) / maxOf(mx, splat<T>(0.0001f)), 0.0f, 1.0f));
  const T w = amp * splat<T>(peak);
  return clampOf(((ya + yb + yd + ye) * w + yc) / (splat<T>(1.0f) + splat<T>(4.0f) * w), 0.0f, 1.0f);
}

// BT.601 or BT.709 from luma and centred chroma, each channel saturated.
template <class T>
void rgbFromYuv(T yc, T cb, T cr, bool is601, T& r, T& g, T& b) {
  if (is601) {
    r = yc + splat<T>(1.402f) * cr, g = yc - splat<T>(0.344136f) * cb - splat<T>(0.714136f) * cr,
    b = yc + splat<T>(1.772f) * cb;
  } else {
    r = yc + splat<T>(1.5748f) * cr, g = yc - splat<T>(0.187324f) * cb - splat<T>(0.468124f) * cr,
    b = yc + splat<T>(1.8556f) * cb;
  }
  r = clampOf(r, 0.0f, 1.0f), g = clampOf(g, 0.0f, 1.0f), b = clampOf(b, 0.0f, 1.0f);
}

// gpuLinearTap for four coordinates.
struct LinearTaps4 {
  Int4 first, second;
  Float4 weight;
};
// False when a coordinate lies where the tap is not simply truncation (2^23 texels or more away,
// or NaN), or the texture is empty; the caller then draws those pixels one by one.
bool linearTaps4(Float4 t, std::int64_t size, LinearTaps4& out) {
  const Float4 position = t * float(size) - 0.5f;
  const Float4 magnitude = position < 0.0f ? -position : position;
  const Int4 inRange = magnitude < 8388608.0f;
  if (size < 1 || !(inRange[0] && inRange[1] && inRange[2] && inRange[3])) return false;
  const Float4 truncated = __builtin_convertvector(__builtin_convertvector(position, Int4), Float4);
  const Float4 base = truncated > position ? truncated - 1.0f : truncated;
  out.weight = position - base;
  const Int4 last = Int4{} + std::int32_t(size - 1);
  const Int4 index = __builtin_convertvector(base, Int4);
  const Int4 first = index < 0 ? Int4{} : index;
  const Int4 second = index + 1 < 0 ? Int4{} : index + 1;
  out.first = first > last ? last : first;
  out.second = second > last ? last : second;
  return true;
}

// gpuSampleRow for four taps.
Float4 sampleRow4(const platform::GpuSampledRow& row, const LinearTaps4& tx, int channel) {
  const int step = row.bytesPerTexel;
  alignas(16) float a[4], b[4], c[4], d[4];
  for (int lane = 0; lane < 4; ++lane) {
    const std::int64_t first = std::int64_t(tx.first[lane]) * step + channel;
    const std::int64_t second = std::int64_t(tx.second[lane]) * step + channel;
    a[lane] = row.row0[first], b[lane] = row.row0[second];
    c[lane] = row.row1[first], d[lane] = row.row1[second];
  }
  Float4 fa, fb, fc, fd;
  std::memcpy(&fa, a, sizeof fa), std::memcpy(&fb, b, sizeof fb);
  std::memcpy(&fc, c, sizeof fc), std::memcpy(&fd, d, sizeof fd);
  const Float4 top = fa + (fb - fa) * tx.weight;
  const Float4 bottom = fc + (fd - fc) * tx.weight;
  return (top + (bottom - top) * row.weight) * (1.0f / 255.0f);
}

void videoFragmentNv12(const GpuFragmentSpan& span) {
  if (!bound(span, 0) || !bound(span, 1)) return fillOpaqueBlack(span);
  const VideoUniforms u = uniformsFrom(span.buffer0);
  const GpuSampledTexture& yTex = span.textures[0];
  const GpuSampledTexture& uvTex = span.textures[1];
  const bool isFull = (u.colorFlags & kFullRange) != 0;
  const bool is601 = (u.colorFlags & kBt601) != 0;
  const float yOffset = isFull ? 0.0f : 16.0f / 255.0f;
  const float yScale = isFull ? 1.0f : 255.0f / 219.0f;
  const float uvScale = isFull ? 1.0f : 255.0f / 224.0f;
  const bool cas = sharpens(u);
  const float peak = casPeak(u.sharpness);
  const float tsX = u.invWidth, tsY = u.invHeight;
  const auto luma = [&](const platform::GpuSampledRow& row, const platform::GpuLinearTap& tx) {
    return saturate((platform::gpuSampleRow(row, tx, 0) - yOffset) * yScale);
  };
  const auto luma4 = [&](const platform::GpuSampledRow& row, const LinearTaps4& tx) {
    return clampOf((sampleRow4(row, tx, 0) - yOffset) * yScale, 0.0f, 1.0f);
  };

  RowSamplers lumaRows, chromaRows;
  const SpanCoordinates at{span};
  const auto pixel = [&](int i) {
    const float x = at.u(i), y = at.v(i);
    lumaRows.update(yTex, y, tsY, cas);
    chromaRows.update(uvTex, y, tsY, false);
    const platform::GpuLinearTap tx = platform::gpuLinearTap(x, yTex.width);
    float yc = luma(lumaRows.centre, tx);
    if (cas) {
      yc = sharpenedLuma(
          luma(lumaRows.above, tx), luma(lumaRows.centre, platform::gpuLinearTap(x - tsX, yTex.width)), yc,
          luma(lumaRows.centre, platform::gpuLinearTap(x + tsX, yTex.width)), luma(lumaRows.below, tx), peak);
    }
    const platform::GpuLinearTap tuv = platform::gpuLinearTap(x, uvTex.width);
    const float cb = (platform::gpuSampleRow(chromaRows.centre, tuv, 0) - 128.0f / 255.0f) * uvScale;
    const float cr = (platform::gpuSampleRow(chromaRows.centre, tuv, 1) - 128.0f / 255.0f) * uvScale;
    float r, g, b;
    rgbFromYuv(yc, cb, cr, is601, r, g, b);
    span.out[i] = {r, g, b, 1.0f};
  };

  int i = 0;
  // Four at a time where v is the same along the span (always, for the axis-aligned quad).
  if (span.varyingSteps[1] == 0.0f && span.count >= 4) {
    lumaRows.update(yTex, at.v(0), tsY, cas);
    chromaRows.update(uvTex, at.v(0), tsY, false);
    for (; i + 4 <= span.count; i += 4) {
      const Float4 lanes{float(i), float(i + 1), float(i + 2), float(i + 3)};
      const Float4 x = span.varyings[0] + span.varyingSteps[0] * lanes;
      LinearTaps4 tx, left, right, tuv;
      if (!linearTaps4(x, yTex.width, tx) || !linearTaps4(x, uvTex.width, tuv) ||
          (cas && (!linearTaps4(x - tsX, yTex.width, left) || !linearTaps4(x + tsX, yTex.width, right)))) {
        for (int k = i; k < i + 4; ++k) pixel(k);
        continue;
      }
      Float4 yc = luma4(lumaRows.centre, tx);
      if (cas) {
        yc = sharpenedLuma(luma4(lumaRows.above, tx), luma4(lumaRows.centre, left), yc,
                           luma4(lumaRows.centre, right), luma4(lumaRows.below, tx), peak);
      }
      const Float4 cb = (sampleRow4(chromaRows.centre, tuv, 0) - 128.0f / 255.0f) * uvScale;
      const Float4 cr = (sampleRow4(chromaRows.centre, tuv, 1) - 128.0f / 255.0f) * uvScale;
      Float4 r, g, b;
      rgbFromYuv(yc, cb, cr, is601, r, g, b);
      for (int lane = 0; lane < 4; ++lane) span.out[i + lane] = {r[lane], g[lane], b[lane], 1.0f};
    }
  }
  for (; i < span.count; ++i) pixel(i);
}

struct Rgb {
  float r, g, b;
};

// A BGRA texel sample as red, green and blue.
Rgb sampleRgb(const platform::GpuSampledRow& row, const platform::GpuLinearTap& tx) {
  return {platform::gpuSampleRow(row, tx, 2), platform::gpuSampleRow(row, tx, 1),
          platform::gpuSampleRow(row, tx, 0)};
}

// Sharpening of one colour channel from its five samples.
float casChannel(float a, float b, float c, float d, float e, float peak) {
  const float mn = std::min({b, d, a, e, c});
  const float mx = std::max({b, d, a, e, c});
  const float rcpMx = 1.0f / std::max(mx, 0.0001f);
  const float amp = std::sqrt(clampf(std::min(mn, 1.0f - mx) * rcpMx, 0.0f, 1.0f));
  const float w = amp * peak;
  return clampf(((a + b + d + e) * w + c) * (1.0f / (1.0f + 4.0f * w)), 0.0f, 1.0f);
}

void videoFragmentBgra(const GpuFragmentSpan& span) {
  if (!bound(span, 0)) return fillOpaqueBlack(span);
  const VideoUniforms u = uniformsFrom(span.buffer0);
  const GpuSampledTexture& tex = span.textures[0];
  const bool cas = sharpens(u);
  const float peak = casPeak(u.sharpness);
  const float tsX = u.invWidth, tsY = u.invHeight;
  RowSamplers rows;
  const SpanCoordinates at{span};
  for (int i = 0; i < span.count; ++i) {
    const float x = at.u(i);
    rows.update(tex, at.v(i), tsY, cas);
    const platform::GpuLinearTap tx = platform::gpuLinearTap(x, tex.width);
    const Rgb c = sampleRgb(rows.centre, tx);
    if (!cas) {
      span.out[i] = {c.r, c.g, c.b, 1.0f};
      continue;
    }
    const Rgb a = sampleRgb(rows.above, tx);
    const Rgb b = sampleRgb(rows.centre, platform::gpuLinearTap(x - tsX, tex.width));
    const Rgb d = sampleRgb(rows.centre, platform::gpuLinearTap(x + tsX, tex.width));
    const Rgb e = sampleRgb(rows.below, tx);
    span.out[i] = {casChannel(a.r, b.r, c.r, d.r, e.r, peak), casChannel(a.g, b.g, c.g, d.g, e.g, peak),
                   casChannel(a.b, b.b, c.b, d.b, e.b, peak), 1.0f};
  }
}

}  // namespace

const platform::GpuProgramSource& videoShaderProgram() {
  static const platform::GpuProgramSource program{kVideoShaderSourceText,
                                                  {{kVideoVertexFunction, videoVertex, nullptr},
                                                   {kVideoFragmentNv12Function, nullptr, videoFragmentNv12},
                                                   {kVideoFragmentBgraFunction, nullptr, videoFragmentBgra}}};
  return program;
}

}  // namespace shell
