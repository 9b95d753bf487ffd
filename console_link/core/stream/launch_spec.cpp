/*
 * Fills one fixed JSON template through snprintf with the video size, frame rate, network figures
 * and the base64 handshake key; a target of at least 1000000 also gets the codec, dynamic-range
 * and adaptive-stream members.
 */
#include "console_link/core/stream/launch_spec.h"

#include <cstdio>

#include "console_link/core/base/base64.h"

namespace core {
namespace {

constexpr uint32_t kPs5TargetMin = 1000000;

}  // namespace

int launch_spec_format(char* buf, size_t capacity, const LaunchSpec* spec) {
  // The 16 key bytes become 24 base64 characters, which fit here with their NUL.
  char key_b64[32];
  if (base64_encode(spec->handshake_key, 16, key_b64, sizeof(key_b64)) != ErrorCode::Success) return -1;
  const bool ps5 = spec->target >= kPs5TargetMin;
  // Each optional member brings its own comma and is an empty string below the threshold, so the
  // text is valid JSON either way.
  const char* codec =
      ps5 ? (spec->codec == 1 || spec->codec == 2 ? "\"videoCodec\":\"hevc\"," : "\"videoCodec\":\"avc\",")
          : "";
  const char* range =
      ps5 ? (spec->codec == 2 ? "\"dynamicRange\":\"HDR\"," : "\"dynamicRange\":\"SDR\",") : "";
  const int len = snprintf(
      buf, capacity,
      "{\"sessionId\":\"sessionId4321\","
      "\"streamResolutions\":[{\"resolution\":{\"width\":%u,\"height\":%u},\"maxFps\":%u,\"score\":10}],"
      "\"network\":{\"bwKbpsSent\":%u,\"bwLoss\":0.001000,\"mtu\":%u,\"rtt\":%u,\"ports\":[53,2053]},"
      "\"slotId\":1,"
      "\"appSpecification\":{\"minFps\":30,\"minBandwidth\":0,\"extTitleId\":\"ps3\",\"version\":1,"
      "\"timeLimit\":1,\"startTimeout\":100,\"afkTimeout\":100,\"afkTimeoutDisconnect\":100},"
      "\"konan\":{\"ps3AccessToken\":\"accessToken\",\"ps3RefreshToken\":\"refreshToken\"},"
      "\"requestGameSpecification\":{\"model\":\"bravia_tv\",\"platform\":\"android\",\"audioChannels\":\"5."
      "1\","
      "\"language\":\"sp\",\"acceptButton\":\"X\",\"connectedControllers\":[\"xinput\",\"ds3\",\"ds4\"],"
      "\"yuvCoefficient\":\"bt601\",\"videoEncoderProfile\":\"hw4.1\",\"audioEncoderProfile\":\"audio1\"%s},"
      "\"userProfile\":{\"onlineId\":\"psnId\",\"npId\":\"npId\",\"region\":\"US\",\"languagesUsed\":[\"en\","
      "\"jp\"]},"
      "%s%s"
      "\"handshakeKey\":\"%s\"}",
      spec->width, spec->height, spec->max_fps, spec->bw_kbps_sent, spec->mtu, spec->rtt,
      ps5 ? ",\"adaptiveStreamMode\": \"resize\"" : "", codec, range, key_b64);
  // snprintf returns the length the whole text needs even when it had to cut it. The NUL takes one
  // byte, so 1023 characters are the most that fit a capacity of 1024.
  if (len < 0 || static_cast<size_t>(len) >= capacity) return -1;
  return len;
}

}  // namespace core
