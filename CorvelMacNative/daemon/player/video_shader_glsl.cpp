// The video program in GLSL for an OpenGL device: the same math as the Metal text beside it. The
// sharpening strength is the same for a whole stream, so each level is a program of its own with
// its peak as a constant, and a frame drawn without sharpening has no sharpening code at all.
#include <cstdio>
#include <cstring>

#include "CorvelMacNative/daemon/player/video_shader_program.h"

namespace player {

namespace {

// Bilinear filtering done here, in single precision on texels read as they are, as the CPU
// functions do it: a GPU's own filtering may round the filtered value to the texture's 8 bits,
// which the colour conversion then magnifies.
#define CORVEL_VIDEO_SAMPLING                                      \
  "vec4 sampleLinear(sampler2D t, vec2 at) {\n"                    \
  "  ivec2 size = textureSize(t, 0);\n"                            \
  "  vec2 position = at * vec2(size) - 0.5;\n"                     \
  "  vec2 base = floor(position);\n"                               \
  "  vec2 weight = position - base;\n"                             \
  "  ivec2 first = clamp(ivec2(base), ivec2(0), size - 1);\n"      \
  "  ivec2 second = clamp(ivec2(base) + 1, ivec2(0), size - 1);\n" \
  "  vec4 a = texelFetch(t, first, 0);\n"                          \
  "  vec4 b = texelFetch(t, ivec2(second.x, first.y), 0);\n"       \
  "  vec4 c = texelFetch(t, ivec2(first.x, second.y), 0);\n"       \
  "  vec4 d = texelFetch(t, second, 0);\n"                         \
  "  vec4 top = a + (b - a) * weight.x;\n"                         \
  "  vec4 bottom = c + (d - c) * weight.x;\n"                      \
  "  return top + (bottom - top) * weight.y;\n"                    \
  "}\n"

#define CORVEL_VIDEO_UNIFORMS(block) \
  "layout(std140) uniform " block    \
  " {\n"                             \
  "  float scaleX;\n"                \
  "  float scaleY;\n"                \
  "  float invWidth;\n"              \
  "  float invHeight;\n"             \
  "  float sharpness;\n"             \
  "  uint enableCas;\n"              \
  "  uint colorFlags;\n"             \
  "  uint pad0;\n"                   \
  "} u;\n"

const char* const kVertex = CORVEL_VIDEO_UNIFORMS("VertexBytes") R"GLSL(
out vec2 uv;

void main() {
  const vec2 positions[4] = vec2[4](vec2(-1.0, 1.0), vec2(-1.0, -1.0), vec2(1.0, 1.0), vec2(1.0, -1.0));
  const vec2 uvs[4] = vec2[4](vec2(0.0, 0.0), vec2(0.0, 1.0), vec2(1.0, 0.0), vec2(1.0, 1.0));
  int i = gl_VertexID & 3;
  gl_Position = vec4(positions[i].x * u.scaleX, positions[i].y * u.scaleY, 0.0, 1.0);
  uv = uvs[i];
}
)GLSL";

const char* const kFragmentNv12 = CORVEL_VIDEO_UNIFORMS("FragmentBytes") CORVEL_VIDEO_SAMPLING R"GLSL(
uniform sampler2D texture0;  // luma
uniform sampler2D texture1;  // chroma (Cb, Cr)
in vec2 uv;
out vec4 colour;

float normalizedLuma(vec2 at, float yOffset, float yScale) {
  return clamp((sampleLinear(texture0, at).r - yOffset) * yScale, 0.0, 1.0);
}

void main() {
  bool isFull = (u.colorFlags & 1u) != 0u;
  bool is601 = (u.colorFlags & 2u) != 0u;
  float yOffset = isFull ? 0.0 : 16.0 / 255.0;
  float yScale = isFull ? 1.0 : 255.0 / 219.0;
  float uvScale = isFull ? 1.0 : 255.0 / 224.0;

  float yc = normalizedLuma(uv, yOffset, yScale);
#ifdef CORVEL_CAS_PEAK
  vec2 ts = vec2(u.invWidth, u.invHeight);
  float ya = normalizedLuma(uv + vec2(0.0, -ts.y), yOffset, yScale);
  float yb = normalizedLuma(uv + vec2(-ts.x, 0.0), yOffset, yScale);
  float yd = normalizedLuma(uv + vec2(ts.x, 0.0), yOffset, yScale);
  float ye = normalizedLuma(uv + vec2(0.0, ts.y), yOffset, yScale);
  float mn = min(min(min(yb, yd), min(ya, ye)), yc);
  float mx = max(max(max(yb, yd), max(ya, ye)), yc);
  float amp = sqrt(clamp(min(mn, 1.0 - mx) / max(mx, 0.0001), 0.0, 1.0));
  float w = amp * CORVEL_CAS_PEAK;
  yc = clamp(((ya + yb + yd + ye) * w + yc) / (1.0 + 4.0 * w), 0.0, 1.0);
#endif

  vec2 chroma = (sampleLinear(texture1, uv).rg - vec2(128.0 / 255.0)) * uvScale;
  float cb = chroma.x;
  float cr = chroma.y;
  vec3 rgb;
  if (is601) {
    rgb = vec3(yc + 1.402 * cr, yc - 0.344136 * cb - 0.714136 * cr, yc + 1.772 * cb);
  } else {
    rgb = vec3(yc + 1.5748 * cr, yc - 0.187324 * cb - 0.468124 * cr, yc + 1.8556 * cb);
  }
  colour = vec4(clamp(rgb, 0.0, 1.0), 1.0);
}
)GLSL";

const char* const kFragmentBgra = CORVEL_VIDEO_UNIFORMS("FragmentBytes") CORVEL_VIDEO_SAMPLING R"GLSL(
uniform sampler2D texture0;
in vec2 uv;
out vec4 colour;

void main() {
  vec3 c = sampleLinear(texture0, uv).rgb;
#ifndef CORVEL_CAS_PEAK
  colour = vec4(c, 1.0);
#else
  vec2 ts = vec2(u.invWidth, u.invHeight);
  vec3 a = sampleLinear(texture0, uv + vec2(0.0, -ts.y)).rgb;
  vec3 b = sampleLinear(texture0, uv + vec2(-ts.x, 0.0)).rgb;
  vec3 d = sampleLinear(texture0, uv + vec2(ts.x, 0.0)).rgb;
  vec3 e = sampleLinear(texture0, uv + vec2(0.0, ts.y)).rgb;
  vec3 mnRGB = min(min(min(b, d), min(a, e)), c);
  vec3 mxRGB = max(max(max(b, d), max(a, e)), c);
  vec3 rcpMx = 1.0 / max(mxRGB, vec3(0.0001));
  vec3 amp = sqrt(clamp(min(mnRGB, 1.0 - mxRGB) * rcpMx, 0.0, 1.0));
  vec3 w = amp * CORVEL_CAS_PEAK;
  colour = vec4(clamp(((a + b + d + e) * w + c) * (1.0 / (1.0 + 4.0 * w)), 0.0, 1.0), 1.0);
#endif
}
)GLSL";

#undef CORVEL_VIDEO_UNIFORMS
#undef CORVEL_VIDEO_SAMPLING

// No lines without sharpening; else the peak for the frame's strength as a constant, written so
// that it reads back as the same single-precision number the CPU functions use.
std::string sharpeningLevel(platform::GpuBytes fragmentBytes) {
  VideoUniforms u{0, 0, 0, 0, 0, 0, 0, 0};
  if (fragmentBytes.data && fragmentBytes.size >= sizeof u) std::memcpy(&u, fragmentBytes.data, sizeof u);
  if (u.enableCas == 0 || !(u.sharpness > 0.001f)) return {};
  float sharpness = u.sharpness < 1.0f ? u.sharpness : 1.0f;
  float peak = -1.0f / (8.0f + (5.0f - 8.0f) * sharpness);
  char line[64];
  std::snprintf(line, sizeof line, "#define CORVEL_CAS_PEAK (%.9e)\n", double(peak));
  return line;
}

}  // namespace

const std::vector<platform::GpuGlslFunction>& videoShaderGlslFunctions() {
  using Stage = platform::GpuGlslFunction::Stage;
  static const std::vector<platform::GpuGlslFunction> functions{
      {kVideoVertexFunction, Stage::vertex, kVertex, nullptr},
      {kVideoFragmentNv12Function, Stage::fragment, kFragmentNv12, sharpeningLevel},
      {kVideoFragmentBgraFunction, Stage::fragment, kFragmentBgra, sharpeningLevel}};
  return functions;
}

}  // namespace player
