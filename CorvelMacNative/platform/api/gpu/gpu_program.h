// A GPU program as the program hands it to a device: its source text in the GPU's shading
// language and, for devices that run on the CPU, the same functions written in C++. A CPU device
// binds each function the text declares (a `vertex` or `fragment` function) to the C++ function
// of the same name; the text is what a real device compiles, and an OpenGL device compiles the
// same functions written in GLSL.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform {

struct GpuFloat2 {
  float x = 0, y = 0;
};
struct GpuFloat4 {
  float x = 0, y = 0, z = 0, w = 0;
};

// Bytes set inline for one stage at one buffer index (only index 0 is used).
struct GpuBytes {
  const std::byte* data = nullptr;
  std::size_t size = 0;
};

// What a vertex function sees and returns. `varyings` are interpolated across the primitive and
// handed to the fragment function.
inline constexpr int kGpuMaxVaryings = 4;
struct GpuVertexOutput {
  GpuFloat4 position;  // clip space
  float varyings[kGpuMaxVaryings] = {};
};
using GpuVertexFunction = GpuVertexOutput (*)(std::uint32_t vertexId, GpuBytes buffer0);

// A texture as a CPU shader samples it: rows of texels, `bytesPerRow` apart, 1, 2 or 4 bytes a
// texel. Sampling uses normalised coordinates, clamp to edge and bilinear filtering; channels
// read as floats in 0..1 (BGRA texels give red, green, blue, alpha).
struct GpuSampledTexture {
  const std::uint8_t* texels = nullptr;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t bytesPerRow = 0;
  int bytesPerTexel = 0;
};

// Bilinear filtering along one axis at normalised coordinate `t` over `size` texels: the two
// texel indices (clamped to the edge) and the weight of the second.
struct GpuLinearTap {
  std::int64_t first = 0;
  std::int64_t second = 0;
  float weight = 0;
};
inline GpuLinearTap gpuLinearTap(float t, std::int64_t size) {
  const float position = t * float(size) - 0.5f;
  // std::floor without the library call that it is on baseline x86-64: truncate and step down
  // for negative fractions. At 2^23 and above every float is whole (and NaN goes through floor).
  float base;
  if (std::fabs(position) < 8388608.0f) {
    const float truncated = float(std::int32_t(position));
    base = truncated > position ? truncated - 1.0f : truncated;
  } else {
    base = std::floor(position);
  }
  const float weight = position - base;
  const auto clampIndex = [size](float index) {
    if (!(index > 0.0f)) return std::int64_t{0};
    if (index >= float(size - 1)) return size - 1;
    return std::int64_t(index);
  };
  return {clampIndex(base), clampIndex(base + 1.0f), weight};
}

// The two rows a bilinear sample at vertical coordinate `v` blends, and the weight of the second:
// the same for every sample of a pixel row whose `v` does not change along it, so a fragment
// function finds it once per row and samples across the row with gpuSampleRow.
struct GpuSampledRow {
  const std::uint8_t* row0 = nullptr;
  const std::uint8_t* row1 = nullptr;
  float weight = 0;
  int bytesPerTexel = 0;
};
inline GpuSampledRow gpuSampledRow(const GpuSampledTexture& texture, float v) {
  const GpuLinearTap ty = gpuLinearTap(v, texture.height);
  return {texture.texels + ty.first * texture.bytesPerRow, texture.texels + ty.second * texture.bytesPerRow,
          ty.weight, texture.bytesPerTexel};
}

// Channel `channel` (in the texel's memory order) of a bilinear sample in `row` at the
// horizontal tap `tx` (gpuLinearTap of u over the texture's width).
inline float gpuSampleRow(const GpuSampledRow& row, const GpuLinearTap& tx, int channel) {
  const int step = row.bytesPerTexel;
  const float a = row.row0[tx.first * step + channel], b = row.row0[tx.second * step + channel];
  const float c = row.row1[tx.first * step + channel], d = row.row1[tx.second * step + channel];
  const float top = a + (b - a) * tx.weight;
  const float bottom = c + (d - c) * tx.weight;
  return (top + (bottom - top) * row.weight) * (1.0f / 255.0f);
}

// Channel `channel` (in the texel's memory order) of a bilinear sample at (u, v).
inline float gpuSampleChannel(const GpuSampledTexture& texture, float u, float v, int channel) {
  return gpuSampleRow(gpuSampledRow(texture, v), gpuLinearTap(u, texture.width), channel);
}

// One horizontal run of pixels for a fragment function: `count` pixels of row `y` from `x`,
// the varyings at the first pixel's centre and their change from one pixel to the next. The
// function writes one colour (red, green, blue, alpha) per pixel to `out`.
struct GpuFragmentSpan {
  int x = 0;
  int y = 0;
  int count = 0;
  const float* varyings = nullptr;
  const float* varyingSteps = nullptr;
  GpuBytes buffer0;
  const GpuSampledTexture* textures = nullptr;  // by texture index
  int textureCount = 0;
  GpuFloat4* out = nullptr;
};
using GpuFragmentFunction = void (*)(const GpuFragmentSpan& span);

// A fragment function's second form for a BGRA8 target: it draws the span straight into the
// target's `texels` (4 * span.count bytes from the span's first pixel), each texel what
// gpuStoreBgra8 makes of the colour the first form gives, and may use span.out as scratch. It
// returns false, having written nothing, for a span it leaves to the first form.
using GpuFragmentTexelsFunction = bool (*)(const GpuFragmentSpan& span, std::uint8_t* texels);

struct GpuCpuFunction {
  std::string name;
  GpuVertexFunction vertex = nullptr;                  // set for a vertex function
  GpuFragmentFunction fragment = nullptr;              // set for a fragment function
  GpuFragmentTexelsFunction fragmentTexels = nullptr;  // optional beside `fragment`
};

// A channel of a colour as an 8-bit unsigned normalised code.
inline std::uint8_t gpuUnorm8(float value) {
  const float clamped = std::clamp(value, 0.0f, 1.0f);
  return std::uint8_t(clamped * 255.0f + 0.5f);
}

// BGRA texels from a fragment function's colours (red, green, blue, alpha), each channel as
// gpuUnorm8 makes it: four at a time with SSE2, whose max and min give the same codes for every
// number (a NaN, which has no code of its own, gives 0).
inline void gpuStoreBgra8(const GpuFloat4* colours, int count, std::uint8_t* out) {
  int i = 0;
#if defined(__SSE2__)
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
  const __m128 scale = _mm_set1_ps(255.0f), half = _mm_set1_ps(0.5f);
  const __m128i greenAlpha = _mm_set1_epi32(std::int32_t(0xff00ff00u));
  for (; i + 4 <= count; i += 4) {
    __m128i codes[4];
    for (int k = 0; k < 4; ++k) {
      const __m128 clamped = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(&colours[i + k].x), zero), one);
      codes[k] = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(clamped, scale), half));
    }
    const __m128i rgba =
        _mm_packus_epi16(_mm_packs_epi32(codes[0], codes[1]), _mm_packs_epi32(codes[2], codes[3]));
    // Red and blue change places.
    const __m128i redBlue = _mm_andnot_si128(greenAlpha, rgba);
    const __m128i bgra = _mm_or_si128(_mm_and_si128(rgba, greenAlpha),
                                      _mm_or_si128(_mm_slli_epi32(redBlue, 16), _mm_srli_epi32(redBlue, 16)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), bgra);
  }
#endif
  for (out += 4 * i; i < count; ++i, out += 4) {
    const GpuFloat4& c = colours[i];
    out[0] = gpuUnorm8(c.z), out[1] = gpuUnorm8(c.y), out[2] = gpuUnorm8(c.x), out[3] = gpuUnorm8(c.w);
  }
}

// A function for an OpenGL device: a whole GLSL 3.30 core shader of one stage, without its
// #version line, whose main() is the function. Bytes set for a stage at index 0 are its uniform
// block `VertexBytes` or `FragmentBytes` (std140), texture index i is the sampler2D `texture<i>`,
// gl_VertexID is the vertex id and the fragment's colour is its one output (red, green, blue,
// alpha). Clip space has +y at the top, as for every device here.
//
// `specialise` (fragment functions, optional) gives the preprocessor lines for a draw from its
// fragment bytes: the device compiles one program for each different text, so a value that is
// the same for a whole frame becomes a constant of its own program.
struct GpuGlslFunction {
  enum class Stage { vertex, fragment };
  std::string name;
  Stage stage = Stage::fragment;
  std::string source;
  std::string (*specialise)(GpuBytes fragmentBytes) = nullptr;
};

struct GpuProgramSource {
  std::string text;
  std::vector<GpuCpuFunction> cpuFunctions;
  std::vector<GpuGlslFunction> glslFunctions;  // for an OpenGL device
};

}  // namespace platform
