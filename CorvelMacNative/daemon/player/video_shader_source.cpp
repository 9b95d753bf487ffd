// The video program in the Metal Shading Language, compiled by the player's stage at run time.
#include "CorvelMacNative/daemon/player/video_shader_program.h"

namespace player {

// Draws one video frame as a four-corner strip and turns its pixels into RGB. The vertex stage
// scales the corners and passes on texture coordinates with 0,0 at the top left; the fragment
// stage samples the frame, sharpens it if asked and returns opaque colour. In video range, luma
// 16/255 becomes 0 and 235/255 becomes 1. The sharpening weight is zero or negative: sharpness
// 0.55 peaks at -1/6.35, about -0.157, and even sharpness 1 stops at -0.2, so the divisor 1 + 4w
// stays at 0.2 or more. VideoUniforms must match the 32-byte C++ struct field for field.
const char* const kVideoShaderSourceText = R"METAL(
#include <metal_stdlib>
using namespace metal;

struct VideoUniforms {
  float scaleX;
  float scaleY;
  float invWidth;
  float invHeight;
  float sharpness;
  uint enableCas;
  uint colorFlags;
  uint pad0;
};

struct VsOut {
  float4 position [[position]];
  float2 uv;
};

constexpr sampler videoSampler(coord::normalized, address::clamp_to_edge, filter::linear);

vertex VsOut corvelVideoVertex(uint vertexId [[vertex_id]], constant VideoUniforms& u [[buffer(0)]]) {
  const float2 positions[4] = {float2(-1.0, 1.0), float2(-1.0, -1.0), float2(1.0, 1.0), float2(1.0, -1.0)};
  const float2 uvs[4] = {float2(0.0, 0.0), float2(0.0, 1.0), float2(1.0, 0.0), float2(1.0, 1.0)};
  const uint i = vertexId & 3u;
  VsOut out;
  out.position = float4(positions[i].x * u.scaleX, positions[i].y * u.scaleY, 0.0, 1.0);
  out.uv = uvs[i];
  return out;
}

static float normalizedLuma(texture2d<float> yTex, float2 uv, float yOffset, float yScale) {
  return saturate((yTex.sample(videoSampler, uv).r - yOffset) * yScale);
}

static float casPeak(float sharpness) {
  return -1.0 / mix(8.0, 5.0, clamp(sharpness, 0.0, 1.0));
}

fragment float4 corvelVideoFragmentNv12(VsOut in [[stage_in]],
                                        constant VideoUniforms& u [[buffer(0)]],
                                        texture2d<float> yTex [[texture(0)]],
                                        texture2d<float> uvTex [[texture(1)]]) {
  const bool isFull = (u.colorFlags & 1u) != 0u;
  const bool is601 = (u.colorFlags & 2u) != 0u;
  const float yOffset = isFull ? 0.0 : 16.0 / 255.0;
  const float yScale = isFull ? 1.0 : 255.0 / 219.0;
  const float uvScale = isFull ? 1.0 : 255.0 / 224.0;

  float yc = normalizedLuma(yTex, in.uv, yOffset, yScale);
  if (u.enableCas != 0u && u.sharpness > 0.001) {
    const float2 ts = float2(u.invWidth, u.invHeight);
    const float ya = normalizedLuma(yTex, in.uv + float2(0.0, -ts.y), yOffset, yScale);
    const float yb = normalizedLuma(yTex, in.uv + float2(-ts.x, 0.0), yOffset, yScale);
    const float yd = normalizedLuma(yTex, in.uv + float2(ts.x, 0.0), yOffset, yScale);
    const float ye = normalizedLuma(yTex, in.uv + float2(0.0, ts.y), yOffset, yScale);
    const float mn = min(min(min(yb, yd), min(ya, ye)), yc);
    const float mx = max(max(max(yb, yd), max(ya, ye)), yc);
    const float amp = sqrt(clamp(min(mn, 1.0 - mx) / max(mx, 0.0001), 0.0, 1.0));
    const float w = amp * casPeak(u.sharpness);
    yc = clamp(((ya + yb + yd + ye) * w + yc) / (1.0 + 4.0 * w), 0.0, 1.0);
  }

  const float2 chroma = (uvTex.sample(videoSampler, in.uv).rg - float2(128.0 / 255.0)) * uvScale;
  const float cb = chroma.x;
  const float cr = chroma.y;
  float3 rgb;
  if (is601) {
    rgb = float3(yc + 1.402 * cr, yc - 0.344136 * cb - 0.714136 * cr, yc + 1.772 * cb);
  } else {
    rgb = float3(yc + 1.5748 * cr, yc - 0.187324 * cb - 0.468124 * cr, yc + 1.8556 * cb);
  }
  return float4(saturate(rgb), 1.0);
}

fragment float4 corvelVideoFragmentBgra(VsOut in [[stage_in]],
                                        constant VideoUniforms& u [[buffer(0)]],
                                        texture2d<float> tex [[texture(0)]]) {
  const float3 c = tex.sample(videoSampler, in.uv).rgb;
  if (u.enableCas == 0u || u.sharpness <= 0.001) {
    return float4(c, 1.0);
  }
  const float2 ts = float2(u.invWidth, u.invHeight);
  const float3 a = tex.sample(videoSampler, in.uv + float2(0.0, -ts.y)).rgb;
  const float3 b = tex.sample(videoSampler, in.uv + float2(-ts.x, 0.0)).rgb;
  const float3 d = tex.sample(videoSampler, in.uv + float2(ts.x, 0.0)).rgb;
  const float3 e = tex.sample(videoSampler, in.uv + float2(0.0, ts.y)).rgb;
  const float3 mnRGB = min(min(min(b, d), min(a, e)), c);
  const float3 mxRGB = max(max(max(b, d), max(a, e)), c);
  const float3 rcpMx = 1.0 / max(mxRGB, float3(0.0001));
  const float3 amp = sqrt(clamp(min(mnRGB, 1.0 - mxRGB) * rcpMx, 0.0, 1.0));
  const float3 w = amp * casPeak(u.sharpness);
  const float3 result = clamp(((a + b + d + e) * w + c) * (1.0 / (1.0 + 4.0 * w)), 0.0, 1.0);
  return float4(result, 1.0);
}
)METAL";

}  // namespace player
