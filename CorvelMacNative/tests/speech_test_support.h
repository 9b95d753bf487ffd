// Test support for the speech tests: clips made in memory and the host events that reached
// standard output, read back as JSON.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CorvelMacNative/daemon/speech/apple_speech_ram_synthesizer.h"

// A silent WAV clip of `milliseconds`, 8 kHz mono, in base64.
inline std::string silentClip(int milliseconds) {
  return speech::encodeWavBase64(std::vector<std::uint8_t>(std::size_t(milliseconds) * 16, 0), 8000);
}

// Every line of `text` as JSON.
inline std::vector<nlohmann::json> eventLines(const std::string& text) {
  std::vector<nlohmann::json> events;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) events.push_back(nlohmann::json::parse(line));
  return events;
}

// The clip events as "started 4" and "done 4".
inline std::vector<std::string> clipEvents(const std::string& text) {
  std::vector<std::string> events;
  for (const nlohmann::json& event : eventLines(text)) {
    const std::string name = event.at("event");
    if (name == "tts_clip_started" || name == "tts_clip_done") {
      events.push_back((name == "tts_clip_started" ? "started " : "done ") +
                       std::to_string(event.at("clipId").get<std::int64_t>()));
    }
  }
  return events;
}
