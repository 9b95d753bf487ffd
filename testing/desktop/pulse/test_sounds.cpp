/*
 * Makes and measures sine tones for the tests and counts the sound server's streams. OwnTone fills
 * its stream on demand: the server asks for a number of bytes, and the write callback computes
 * them from a running sample counter. The file functions build a whole tone at once instead.
 * streamCounts sends two list queries and awaits each one's end before the next, while
 * toneAmplitude turns samples back into the strength of one frequency.
 */
#include "testing/desktop/pulse/test_sounds.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include "testing/desktop/pulse/private_sound_server.h"

namespace desktop_test {

using platform::desktop::PulseConnection;

OwnTone::OwnTone(double hz) : hz_(hz), connection_(PulseConnection::open("test tone")) {
  // Without a server there is no stream; the destructor makes the same test, so the object is then
  // silent.
  if (!connection_) return;
  PulseConnection::Lock lock(*connection_);
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
  stream_ = pa_stream_new(connection_->context(), "own tone", &spec, nullptr);
  pa_stream_set_write_callback(
      stream_,
      [](pa_stream* stream, std::size_t size, void* self) {
        static_cast<OwnTone*>(self)->write(stream, size);
      },
      this);
  pa_stream_connect_playback(stream_, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr);
}

OwnTone::~OwnTone() {
  if (!connection_) return;
  PulseConnection::Lock lock(*connection_);
  // The callback goes first, under the lock, so that no write can reach an object that is being
  // destroyed.
  pa_stream_set_write_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
}

void OwnTone::write(pa_stream* stream, std::size_t size) {
  std::vector<float> samples(size / sizeof(float));
  // n_ runs on across calls, so the sine has no phase jump where two chunks meet.
  for (float& sample : samples)
    sample = static_cast<float>(0.3 * std::sin(2 * M_PI * hz_ * (n_++) / 48000.0));
  pa_stream_write(stream, samples.data(), samples.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
}

std::vector<std::uint8_t> toneWav(double hz, double seconds, double amplitude) {
  // Two interleaved values per frame: 0.5 seconds gives 24000 frames and 48000 values.
  std::vector<std::int16_t> tone(2 * static_cast<std::size_t>(std::lround(48000 * seconds)));
  for (std::size_t i = 0; i < tone.size() / 2; ++i)
    tone[2 * i] = tone[2 * i + 1] =
        static_cast<std::int16_t>(std::lround(32767 * amplitude * std::sin(2 * M_PI * hz * i / 48000.0)));
  return wavFile(tone, 2, 48000);
}

bool writeToneWav(const std::string& path, double hz, int seconds, double amplitude) {
  const std::vector<std::uint8_t> wav = toneWav(hz, seconds, amplitude);
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
  return file.good();
}

std::pair<int, int> streamCounts() {
  auto connection = PulseConnection::open("test");
  if (!connection) return {-1, -1};
  struct Counts {
    PulseConnection* connection;
    int records = 0, plays = 0;
  } counts{connection.get()};
  PulseConnection::Lock lock(*connection);
  connection->await(pa_context_get_source_output_info_list(
      connection->context(),
      [](pa_context*, const pa_source_output_info* info, int last, void* data) {
        auto* counts = static_cast<Counts*>(data);
        // PulseAudio passes a positive value at the end of the list and a negative one on failure;
        // both must signal, or the await would not be released.
        if (last != 0) return counts->connection->signal();
        if (info != nullptr) ++counts->records;
      },
      &counts));
  connection->await(pa_context_get_sink_input_info_list(
      connection->context(),
      [](pa_context*, const pa_sink_input_info* info, int last, void* data) {
        auto* counts = static_cast<Counts*>(data);
        if (last != 0) return counts->connection->signal();
        if (info != nullptr) ++counts->plays;
      },
      &counts));
  return {counts.records, counts.plays};
}

double toneAmplitude(const std::vector<float>& samples, double hz, double rate) {
  const double w = 2 * M_PI * hz / rate, coefficient = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float x : samples) {
    const double s = x + coefficient * s1 - s2;
    s2 = s1, s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  // Over whole cycles the root of the power is amplitude * N / 2: 0.3 over 48000 samples gives
  // 7200, and 2 * 7200 / 48000 is 0.3 again. The max keeps a rounding error below zero out of the
  // root. The samples must not be empty.
  return 2 * std::sqrt(std::max(0.0, power)) / static_cast<double>(samples.size());
}

}  // namespace desktop_test
