// The video core on the media fixtures as the simulator cuts them: FEC of the simulator's units,
// header and slice values against ffmpeg's trace_headers, and rewritten H.265 frames decoded by
// libavcodec.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "console_link/core/stream/bitstream.h"
#include "console_link/core/stream/frame_processor.h"
#include "console_link/tests/frame_processor_fixture.h"
#include "testing/console_sim/log_capture.h"
#include "testing/console_sim/video_generator.h"
#include "testing/console_sim/video_stream_cut.h"
#include "testing/test_support/fixture_streams.h"
#include "testing/test_support/subprocess.h"

namespace core {
namespace {

using Bytes = std::vector<uint8_t>;

const char* const kFixtures[] = {
    "h264_160x90_bt601.h264", "h264_320x240_full.h264", "h264_1280x720.h264", "h264_1920x1080.h264",
    "hevc_160x90_bt601.h265", "hevc_320x240_full.h265", "hevc_1280x720.h265", "hevc_160x90_main10.h265",
};

sim::VideoProfileStream load(const char* name) {
  std::string error;
  auto cut = sim::loadVideoFixture(CORVEL_SOURCE_DIR, name, &error);
  EXPECT_TRUE(cut.has_value()) << error;
  return cut ? *cut : sim::VideoProfileStream{};
}

// --- FEC with the simulator's units ---

class GeneratorUnits : public test::FrameProcessorFixture {
 protected:
  // Feeds every slot not lost (allocating from the first one) and flushes.
  FrameProcessorFlushResult assemble(const sim::VideoFrameUnits& units, const std::set<size_t>& lost,
                                     Bytes* out) {
    std::vector<Bytes> payloads;
    std::vector<TakionAvPacket> packets;
    for (size_t slot = 0; slot < units.slots(); slot++) {
      if (!lost.count(slot)) payloads.push_back(units.payload(slot));
    }
    size_t next = 0;
    for (size_t slot = 0; slot < units.slots(); slot++) {
      if (lost.count(slot)) continue;
      TakionAvPacket p{};
      p.is_video = true;
      p.unit_index = static_cast<uint16_t>(slot);
      p.units_in_frame_total = static_cast<uint16_t>(units.slots());
      p.units_in_frame_fec = units.fecUnits;
      p.data = payloads[next].data();
      p.data_size = payloads[next].size();
      next++;
      packets.push_back(p);
    }
    feed_packets(packets);
    return flush(out);
  }
};

TEST_F(GeneratorUnits, AnyMLostUnitsRestoreTheAccessUnitAndMPlusOneDoNot) {
  const sim::VideoProfileStream stream = load("hevc_1280x720.h265");
  ASSERT_FALSE(stream.frames.empty());
  const Bytes& key_frame = stream.frames[0];
  const sim::VideoFrameUnits units = sim::makeVideoFrameUnits(key_frame, 1200, 4);
  const size_t k = units.sourceUnits;
  ASSERT_EQ(units.fecUnits, 4);
  ASSERT_GT(k, 8u);
  // Losses of m units: source only, FEC only, mixed, first and last slots.
  const std::vector<std::set<size_t>> m_lost = {{0, 1, 2, 3},
                                                {k, k + 1, k + 2, k + 3},
                                                {0, k - 1, k, k + 3},
                                                {2, 5, 7, k + 1},
                                                {k - 4, k - 3, k - 2, k - 1}};
  for (const auto& lost : m_lost) {
    SCOPED_TRACE(testing::PrintToString(lost));
    logs.clear();
    Bytes out;
    const bool source_lost = *lost.begin() < k;
    EXPECT_EQ(assemble(units, lost, &out),
              source_lost ? FrameProcessorFlushResult::FecSuccess : FrameProcessorFlushResult::Success);
    EXPECT_EQ(out, key_frame);
    EXPECT_EQ(logs.contains("FEC successful"), source_lost);
  }
  // m + 1 lost: FEC fails and the frame is what the source units that came make.
  std::set<size_t> lost = {1, 3, k, k + 1, k + 2};
  logs.clear();
  Bytes out;
  EXPECT_EQ(assemble(units, lost, &out), FrameProcessorFlushResult::FecFailed);
  EXPECT_TRUE(logs.contains("FEC failed"));
  Bytes expected;
  for (size_t slot = 0; slot < k; slot++) {
    if (lost.count(slot)) continue;
    const Bytes& unit = units.units[slot];
    expected.insert(expected.end(), unit.begin() + 2, unit.end() - units.padding(slot));
  }
  EXPECT_EQ(out, expected);
}

TEST_F(GeneratorUnits, BeyondTheCodesSizeOnlyCompleteFramesAssemble) {
  const sim::VideoProfileStream stream = load("h264_1920x1080.h264");
  ASSERT_FALSE(stream.frames.empty());
  // About 300 source units: more slots than the code has, fewer than the processor takes.
  const sim::VideoFrameUnits units =
      sim::makeVideoFrameUnits(stream.frames[0], stream.frames[0].size() / 300 + 2, 8);
  ASSERT_FALSE(units.fecValid);
  ASSERT_LE(units.slots(), kFrameProcessorUnitSlotsMax);
  Bytes out;
  EXPECT_EQ(assemble(units, {}, &out), FrameProcessorFlushResult::Success);
  EXPECT_EQ(out, stream.frames[0]);
  EXPECT_EQ(assemble(units, {4}, &out), FrameProcessorFlushResult::FecFailed);
}

// --- Header and slice values against ffmpeg's trace_headers ---

// One syntax structure of the trace: its title ("Slice Header", "Sequence Parameter Set", …)
// and its fields in order.
struct Traced {
  std::string title;
  std::vector<std::pair<std::string, int64_t>> fields;
  std::optional<int64_t> get(const std::string& name) const {
    for (const auto& [n, v] : fields) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
};

std::vector<Traced> trace_headers(const char* name) {
  const test_support::SubprocessResult ffmpeg = test_support::runSubprocess(
      "ffmpeg", {"-hide_banner", "-nostdin", "-i", test_support::fixturePath(CORVEL_SOURCE_DIR, name), "-c",
                 "copy", "-bsf:v", "trace_headers", "-f", "null", "-"});
  EXPECT_EQ(ffmpeg.status, 0) << ffmpeg.err;
  const std::regex field(R"(^\[trace_headers @ [^\]]+\] +\d+ +(\S+) +[01]+ = (-?\d+)$)");
  const std::regex title(R"(^\[trace_headers @ [^\]]+\] ([A-Za-z][A-Za-z0-9 ,-]*[A-Za-z0-9])$)");
  std::vector<Traced> out;
  std::istringstream lines(ffmpeg.err);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, field)) {
      if (!out.empty()) out.back().fields.emplace_back(m[1], std::stoll(m[2]));
    } else if (std::regex_match(line, m, title)) {
      out.push_back({m[1], {}});
    }
  }
  return out;
}

struct Expected {
  bool ok;
  SliceInfo info;
};

// What the bitstream parser must report for a first slice, from the traced fields, read with
// the layout rules of the parser (list modification of at most two operations; the first H.265
// negative entry in use).
Expected expected_h264(const Traced& s) {
  Expected e{true, {SLICE_KIND_OTHER, REFERENCE_FRAME_NONE}};
  const int64_t type = *s.get("nal_unit_type");
  const int64_t slice_type = *s.get("slice_type");
  e.info.kind = slice_type == 2 || slice_type == 7   ? SLICE_KIND_I
                : slice_type == 0 || slice_type == 5 ? SLICE_KIND_P
                                                     : SLICE_KIND_OTHER;
  if (type == 5) return e;
  e.info.reference_frame = 0;
  if (e.info.kind != SLICE_KIND_P || s.get("ref_pic_list_modification_flag_l0").value_or(0) == 0) return e;
  int operations = 0;
  bool ended = false;
  for (size_t i = 0; i < s.fields.size() && !ended; i++) {
    if (s.fields[i].first != "modification_of_pic_nums_idc") continue;
    const int64_t idc = s.fields[i].second;
    if (idc == 3) {
      ended = true;
    } else if (++operations > 2) {
      break;
    } else if (idc == 0) {
      e.info.reference_frame = static_cast<uint32_t>(s.fields[i + 1].second);
    }
  }
  e.ok = ended && operations <= 2;
  return e;
}

Expected expected_h265(const Traced& s) {
  Expected e{true, {SLICE_KIND_OTHER, REFERENCE_FRAME_NONE}};
  const int64_t slice_type = *s.get("slice_type");
  e.info.kind = slice_type == 2 ? SLICE_KIND_I : slice_type == 1 ? SLICE_KIND_P : SLICE_KIND_OTHER;
  if (*s.get("nal_unit_type") == 20 || *s.get("short_term_ref_pic_set_sps_flag") == 1) return e;
  const int64_t negative = *s.get("num_negative_pics");
  for (int64_t i = 0; i < negative; i++) {
    if (*s.get("used_by_curr_pic_s0_flag[" + std::to_string(i) + "]") == 1) {
      e.info.reference_frame = static_cast<uint32_t>(i);
      break;
    }
  }
  return e;
}

TEST(VideoFixtures, HeaderAndSliceValuesAgreeWithTraceHeaders) {
  for (const char* name : kFixtures) {
    SCOPED_TRACE(name);
    const sim::VideoProfileStream stream = load(name);
    const std::vector<Traced> trace = trace_headers(name);
    const bool hevc = stream.hevc;

    // The kept SPS value.
    std::optional<int64_t> log2;
    std::vector<const Traced*> first_slices;
    for (const Traced& t : trace) {
      if (!log2) log2 = t.get(hevc ? "log2_max_pic_order_cnt_lsb_minus4" : "log2_max_frame_num_minus4");
      const auto first = t.get(hevc ? "first_slice_segment_in_pic_flag" : "first_mb_in_slice");
      if (first && *first == (hevc ? 1 : 0) && t.get("slice_type")) first_slices.push_back(&t);
    }
    ASSERT_TRUE(log2.has_value());
    // Quiet: the slice reader takes at most two reference list modifications and warns about
    // each of x264's lists of three, which it refuses.
    Log quiet{};
    log_init(&quiet, 0, nullptr, nullptr);
    Bitstream bs{};
    bitstream_init(&bs, &quiet, hevc ? 1 : 0);
    ASSERT_TRUE(
        bitstream_parse_header(&bs, stream.header.data(), static_cast<uint32_t>(stream.header.size())));
    EXPECT_EQ(bs.log2_max_minus4, *log2);

    // Each frame's first slice.
    ASSERT_EQ(first_slices.size(), stream.frames.size());
    std::set<int> kinds;
    for (size_t n = 0; n < stream.frames.size(); n++) {
      SCOPED_TRACE(n);
      const Expected e = hevc ? expected_h265(*first_slices[n]) : expected_h264(*first_slices[n]);
      SliceInfo info{SLICE_KIND_OTHER, REFERENCE_FRAME_NONE};
      EXPECT_EQ(bitstream_parse_slice(&bs, stream.frames[n].data(),
                                      static_cast<uint32_t>(stream.frames[n].size()), &info),
                e.ok);
      if (!e.ok) continue;
      EXPECT_EQ(info.kind, e.info.kind);
      EXPECT_EQ(info.reference_frame, e.info.reference_frame);
      kinds.insert(info.kind);
    }
    // Every stream has an I frame and P frames.
    EXPECT_TRUE(kinds.count(SLICE_KIND_I) && kinds.count(SLICE_KIND_P));
  }
}

// --- Rewritten frames through libavcodec ---

std::atomic<int> g_decoder_errors{0};

void count_errors(void*, int level, const char*, va_list) {
  if (level <= AV_LOG_ERROR) g_decoder_errors++;
}

// Decodes header and frames in order; the number of pictures that came out, -1 on any error.
int decode_all(const Bytes& header, const std::vector<Bytes>& frames) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->err_recognition = AV_EF_EXPLODE;
  context->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
  g_decoder_errors = 0;
  av_log_set_callback(count_errors);
  int pictures = avcodec_open2(context, codec, nullptr) == 0 ? 0 : -1;
  AVPacket* packet = av_packet_alloc();
  AVFrame* picture = av_frame_alloc();
  auto drain = [&] {
    while (avcodec_receive_frame(context, picture) == 0) {
      if (picture->decode_error_flags != 0 || (picture->flags & AV_FRAME_FLAG_CORRUPT)) pictures = -1;
      if (pictures >= 0) pictures++;
    }
  };
  for (size_t n = 0; n < frames.size() && pictures >= 0; n++) {
    Bytes unit = n == 0 ? header : Bytes{};
    unit.insert(unit.end(), frames[n].begin(), frames[n].end());
    av_new_packet(packet, static_cast<int>(unit.size()));
    memcpy(packet->data, unit.data(), unit.size());
    if (avcodec_send_packet(context, packet) < 0) pictures = -1;
    av_packet_unref(packet);
    drain();
  }
  avcodec_send_packet(context, nullptr);
  drain();
  av_frame_free(&picture);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  av_log_set_callback(av_log_default_callback);
  return g_decoder_errors > 0 ? -1 : pictures;
}

TEST(VideoFixtures, RewrittenFramesDecodeWithLibavcodec) {
  for (const char* name : {"hevc_1280x720.h265", "hevc_320x240_full.h265", "hevc_160x90_bt601.h265"}) {
    SCOPED_TRACE(name);
    sim::VideoProfileStream stream = load(name);
    ASSERT_EQ(decode_all(stream.header, stream.frames), static_cast<int>(stream.frames.size()));

    Bitstream bs{};
    bitstream_init(&bs, nullptr, 1);
    ASSERT_TRUE(
        bitstream_parse_header(&bs, stream.header.data(), static_cast<uint32_t>(stream.header.size())));
    // Every P frame that has an older reference is moved to it, as the receiver does when the
    // frame just before it was lost.
    int rewritten = 0;
    for (size_t n = 1; n < stream.frames.size(); n++) {
      Bytes& frame = stream.frames[n];
      const Bytes before = frame;
      if (bitstream_set_reference_frame(&bs, frame.data(), static_cast<uint32_t>(frame.size()), 1)) {
        rewritten++;
        SliceInfo info{SLICE_KIND_OTHER, REFERENCE_FRAME_NONE};
        ASSERT_TRUE(bitstream_parse_slice(&bs, frame.data(), static_cast<uint32_t>(frame.size()), &info));
        EXPECT_EQ(info.reference_frame, 1u);
        EXPECT_NE(frame, before);
      } else {
        frame = before;
      }
    }
    EXPECT_GT(rewritten, 0);
    EXPECT_EQ(decode_all(stream.header, stream.frames), static_cast<int>(stream.frames.size()));
  }
}

}  // namespace
}  // namespace core
