// The video program's three functions in C++, single precision, for a GPU that runs on the CPU;
// each follows its shading-language counterpart in video_shader_source.cpp line for line.
#include "CorvelMacNative/daemon/video_shader_program.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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

  RowSamplers lumaRows, chromaRows;
  const SpanCoordinates at{span};
  for (int i = 0; i < span.count; ++i) {
    const float x = at.u(i), y = at.v(i);
    lumaRows.update(yTex, y, tsY, cas);
    chromaRows.update(uvTex, y, tsY, false);
    const platform::GpuLinearTap tx = platform::gpuLinearTap(x, yTex.width);
    float yc = luma(lumaRows.centre, tx);
    if (cas) {
      const float ya = luma(lumaRows.above, tx);
      const float yb = luma(lumaRows.centre, platform::gpuLinearTap(x - tsX, yTex.width));
      const float yd = luma(lumaRows.centre, platform::gpuLinearTap(x + tsX, yTex.width));
      const float ye = luma(lumaRows.below, tx);
      const float mn = std::min({yb, yd, ya, ye, yc});
      const float mx = std::max({yb, yd, ya, ye, yc});
      const float amp = std::sqrt(clampf(std::min(mn, 1.0f - mx) / std::max(mx, 0.0001f), 0.0f, 1.0f));
      const float w = amp * peak;
      yc = clampf(((ya + yb + yd + ye) * w + yc) / (1.0f + 4.0f * w), 0.0f, 1.0f);
    }
    const platform::GpuLinearTap tuv = platform::gpuLinearTap(x, uvTex.width);
    const float cb = (platform::gpuSampleRow(chromaRows.centre, tuv, 0) - 128.0f / 255.0f) * uvScale;
    const float cr = (platform::gpuSampleRow(chromaRows.centre, tuv, 1) - 128.0f / 255.0f) * uvScale;
    float r, g, b;
    if (is601) {
      r = yc + 1.402f * cr, g = yc - 0.344136f * cb - 0.714136f * cr, b = yc + 1.772f * cb;
    } else {
      r = yc + 1.5748f * cr, g = yc - 0.187324f * cb - 0.468124f * cr, b = yc + 1.8556f * cb;
    }
    span.out[i] = {saturate(r), saturate(g), saturate(b), 1.0f};
  }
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
