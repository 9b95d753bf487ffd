// Log lines: masks, callbacks, long lines, the default printer's exact bytes and the hex dump.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "console_link/core/base/log.h"

namespace {

using core::Log;

// Collects the lines a Log's callback receives.
struct Collected {
  // Held while the callback appends. The tests read lines without it, because each of them logs
  // from its own thread only.
  std::mutex lock;
  std::vector<std::pair<uint32_t, std::string>> lines;

  static void callback(uint32_t level, const char* text, void* user) {
    auto* self = static_cast<Collected*>(user);
    std::lock_guard<std::mutex> guard(self->lock);
    // The pair builds its own std::string from text, so the entry does not depend on the log's
    // buffer after the call returns.
    self->lines.emplace_back(level, text);
  }
};

// Redirects standard output into a memory file while alive; text() returns what was written.
class StdoutCapture {
 public:
  StdoutCapture() {
    // Bytes that stdio still buffers from earlier output would otherwise be flushed into the
    // memory file and appear in the captured text.
    fflush(stdout);
    file_ = memfd_create("stdout_capture", 0);
    fcntl(file_, F_SETFL, O_APPEND);  // every write lands whole at the end, as on a terminal or log file
    saved_ = dup(STDOUT_FILENO);
    dup2(file_, STDOUT_FILENO);
  }
  ~StdoutCapture() {
    // Covers a test that leaves before calling text(); after text() the call does nothing.
    restore();
    close(file_);
  }
  std::string text() {
    // Standard output goes back first, so a capture serves one text() and a failure report printed
    // afterwards reaches the real output. Nothing is flushed here: the result holds only what had
    // already reached the descriptor.
    restore();
    std::string out;
    char buf[4096];
    ssize_t got;
    // The duplicated descriptor shares its file offset with file_, which the writes left at the
    // end; without the seek the first read would return nothing.
    lseek(file_, 0, SEEK_SET);
    while ((got = read(file_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(got));
    return out;
  }

 private:
  void restore() {
    // A negative saved_ marks standard output as already restored, which makes a second call
    // harmless.
    if (saved_ < 0) return;
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
  }
  int file_ = -1;
  int saved_ = -1;
};

TEST(Log, MaskDropsLinesAndCallbackGetsTextAndUser) {
  Collected got;
  Log log;
  core::log_init(&log, core::kLogError | core::kLogWarning, Collected::callback, &got);
  EXPECT_EQ(log.level_mask, 3u);
  EXPECT_EQ(log.user, &got);

  core::log_printf(&log, core::kLogInfo, "info %d", 1);
  core::log_printf(&log, core::kLogVerbose, "verbose");
  core::log_printf(&log, core::kLogDebug, "debug");
  core::log_printf(&log, core::kLogError, "Takion: failed with %s", "Timeout");
  core::log_printf(&log, core::kLogWarning, "warn %u", 7u);
  const uint8_t bytes[4] = {1, 2, 3, 4};
  // The dump obeys the same mask as single lines: neither its header nor its row may arrive at a
  // level that is masked out.
  core::log_hexdump(&log, core::kLogInfo, bytes, sizeof bytes);

  ASSERT_EQ(got.lines.size(), 2u);
  EXPECT_EQ(got.lines[0],
            std::make_pair(uint32_t{core::kLogError}, std::string("Takion: failed with Timeout")));
  EXPECT_EQ(got.lines[1], std::make_pair(uint32_t{core::kLogWarning}, std::string("warn 7")));
}

TEST(Log, LinesAroundTheStackBufferArriveWhole) {
  Collected got;
  Log log;
  core::log_init(&log, core::kLogAll, Collected::callback, &got);
  // The lengths straddle 256 bytes: 255 characters and their terminator fill it exactly, 256
  // characters need one byte more. Zero must still produce a line.
  const size_t lengths[] = {0, 1, 254, 255, 256, 257, 5000, 100000};
  for (size_t length : lengths) {
    std::string text(length, 'x');
    if (length > 0) text.back() = 'y';  // the end must survive too
    core::log_printf(&log, core::kLogInfo, "%s", text.c_str());
  }
  ASSERT_EQ(got.lines.size(), std::size(lengths));
  for (size_t i = 0; i < std::size(lengths); ++i) {
    EXPECT_EQ(got.lines[i].second.size(), lengths[i]);
    if (lengths[i] > 0) {
      EXPECT_EQ(got.lines[i].second.back(), 'y');
    }
  }
  // Formatting of the long path uses the arguments again, not a consumed copy.
  core::log_printf(&log, core::kLogInfo, "%300s|%d|%s", "a", 42, "end");
  // %300s pads "a" with 299 spaces, and "|42|end" brings the line to 307 characters, past the
  // 256-byte edge. A wrong 42 or "end" would show that the arguments had been used up.
  EXPECT_EQ(got.lines.back().second, std::string(299, ' ') + "a|42|end");
}

TEST(Log, DefaultPrinterBytes) {
  // Error, warning and debug wrap their tag in a colour and a reset, while info and verbose stay
  // plain. A value that is no single known level, such as 3 (error and warning together), gets the
  // tag [?].
  const struct {
    uint32_t level;
    const char* expected;
  } cases[] = {
      {core::kLogError, "\033[38;5;31m[E] \033[0mline\n"},
      {core::kLogWarning, "\033[38;5;33m[W] \033[0mline\n"},
      {core::kLogInfo, "[I] line\n"},
      {core::kLogVerbose, "[V] line\n"},
      {core::kLogDebug, "\033[38;5;34m[D] \033[0mline\n"},
      {0, "[?] line\n"},
      {3, "[?] line\n"},
      {32, "[?] line\n"},
  };
  for (const auto& c : cases) {
    // Each case needs a new capture, since text() ends the redirection.
    StdoutCapture capture;
    core::log_default_print(c.level, "line", nullptr);
    EXPECT_EQ(capture.text(), c.expected) << "level " << c.level;
  }
}

TEST(Log, NullLogAndNullCallbackUseTheDefaultPrinter) {
  StdoutCapture capture;
  core::log_printf(nullptr, core::kLogInfo, "info %d", 5);
  core::log_printf(nullptr, core::kLogError, "error");
  Log log;
  // A null callback changes only where lines go; the mask still applies, so the info line below is
  // dropped. With a null Log there is no mask, and both lines above are printed.
  core::log_init(&log, core::kLogDebug, nullptr, nullptr);
  core::log_printf(&log, core::kLogDebug, "debug");
  core::log_printf(&log, core::kLogInfo, "masked");
  EXPECT_EQ(capture.text(), "[I] info 5\n\033[38;5;31m[E] \033[0merror\n\033[38;5;34m[D] \033[0mdebug\n");
}

TEST(Log, HexDumpRows) {
  Collected got;
  Log log;
  core::log_init(&log, core::kLogDebug, Collected::callback, &got);

  uint8_t data[35];
  for (size_t i = 0; i < 16; ++i) data[i] = static_cast<uint8_t>(i);
  // The values sit on both sides of the printable range: 0x20 and '~' are shown as they are, 0x7f,
  // 0x80, 0xff and the newline become dots. The '%' would spoil the row if it were ever used as a
  // format string.
  const uint8_t printable[16] = {0x20, '!', 'A', 'z', '~', 0x7f, 0x80, 0xff,
                                 '0',  '9', '.', ' ', '%', '\n', 'q',  'Q'};
  for (size_t i = 0; i < 16; ++i) data[16 + i] = printable[i];
  data[32] = 'a';
  data[33] = 'b';
  data[34] = 0;

  // 17 bytes make a full row and a row of one, 19 bytes a full row and a row of three, and 0 bytes
  // still give the header.
  core::log_hexdump(&log, core::kLogDebug, data, 17);
  core::log_hexdump(&log, core::kLogDebug, data + 16, 19);
  core::log_hexdump(&log, core::kLogDebug, data, 0);

  const std::string header = "offset 0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f  0123456789abcdef";
  // A short row is padded so its text column stays aligned: each absent byte takes three spaces,
  // so one byte leaves 15 * 3 = 45 and three bytes leave 13 * 3 = 39. The text column is filled up
  // to 16 characters.
  const std::vector<std::string> expected = {
      header,
      "     0 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f ................",
      "    10 20 " + std::string(45, ' ') + "." + std::string(15, ' '),
      header,
      "     0 20 21 41 7a 7e 7f 80 ff 30 39 2e 20 25 0a 71 51 .!Az~...09..%.qQ",
      "    10 61 62 00 " + std::string(39, ' ') + "ab." + std::string(13, ' '),
      header,
  };
  ASSERT_EQ(got.lines.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(got.lines[i].second, expected[i]) << "line " << i;
    EXPECT_EQ(got.lines[i].first, uint32_t{core::kLogDebug});
  }
}

TEST(Log, HexDumpRowOffsets) {
  Collected got;
  Log log;
  core::log_init(&log, core::kLogAll, Collected::callback, &got);
  std::vector<uint8_t> data(4096 + 1, 'k');
  core::log_hexdump(&log, core::kLogVerbose, data.data(), data.size());
  ASSERT_EQ(got.lines.size(), 1u + 256u + 1u);
  EXPECT_EQ(got.lines[2].second.substr(0, 7), "    10 ");
  EXPECT_EQ(got.lines[256].second.substr(0, 7), "   ff0 ");
  EXPECT_EQ(got.lines[257].second.substr(0, 10), "  1000 6b ");
}

TEST(Log, DefaultPrinterLinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  StdoutCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread repeats its own letter, so a piece of another thread's line shows up as a
      // foreign letter or a wrong length.
      const std::string text(1500, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) core::log_printf(nullptr, core::kLogInfo, "%s", text.c_str());
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string out = capture.text();

  size_t lines = 0;
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    // A missing newline at the end would mean that the last line was cut.
    ASSERT_NE(end, std::string::npos);
    const std::string line = out.substr(start, end - start);
    ASSERT_EQ(line.size(), 4u + 1500u);
    ASSERT_EQ(line.substr(0, 4), "[I] ");
    ASSERT_EQ(line.find_first_not_of(line[4], 4), std::string::npos) << "mixed line " << lines;
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
}

}  // namespace
