// Recognition time of one 1280 x 720 frame with three lines of text through "--ocr-stream" (one
// long-lived process, the way the host uses it), against tesseract's own command-line tool on the
// same frame in the same run. Prints the ratio stream / command-line tool at the end.

#include "CorvelMacNative/tests/text_image_renderer.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

extern char** environ;

namespace {

const testsupport::RenderedImage& frame() {
  static const testsupport::RenderedImage image =
      testsupport::renderText(1280, 720,
                              {{"Where did you find this sword?", 120, 470},
                               {"It belonged to my father, long ago.", 120, 540},
                               {"Press X to continue", 120, 610}},
                              34, 0.12, 0.95);
  return image;
}

std::string framePath() {
  static const std::string path = [] {
    const std::string p = "/tmp/corvel_ocr_bench_" + std::to_string(::getpid()) + ".png";
    testsupport::writePng(frame().bitmap, p);
    return p;
  }();
  return path;
}

bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One running "--ocr-stream" process.
class OcrStreamProcess {
 public:
  OcrStreamProcess() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string program = CORVEL_BINARY_DIR "/CorvelMacNative/CorvelMacNative";
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--ocr-stream"), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }
  ~OcrStreamProcess() {
    ::close(toChild_);
    ::close(fromChild_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  // Sends the request and waits for its reply line.
  bool recognise(const std::string& request, std::string& reply) {
    reply.clear();
    if (!writeAll(toChild_, request)) return false;
    char c;
    while (::read(fromChild_, &c, 1) == 1) {
      if (c == '\n') return true;
      reply.push_back(c);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
};

std::string streamRequest() {
  const platform::Bitmap& bitmap = frame().bitmap;
  std::string out;
  for (std::uint32_t v : {static_cast<std::uint32_t>(bitmap.width), static_cast<std::uint32_t>(bitmap.height),
                          static_cast<std::uint32_t>(bitmap.bytesPerRow()), 5u}) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
  }
  out += "en-US";
  out.append(reinterpret_cast<const char*>(bitmap.pixels.data()), bitmap.pixels.size());
  return out;
}

void BM_OcrStreamFrame(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  OcrStreamProcess process;
  const std::string request = streamRequest();
  std::string reply;
  if (!process.recognise(request, reply)) {  // loads the engine before timing
    state.SkipWithError("the stream process did not answer");
    return;
  }
  for (auto _ : state) {
    if (!process.recognise(request, reply)) {
      state.SkipWithError("the stream process stopped");
      return;
    }
  }
  // The reply must hold the frame's three lines, or the timing measures nothing useful.
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = reply.find("\"words\"", at)) != std::string::npos; ++at) ++lines;
  state.SetLabel(std::to_string(lines) + " lines found");
}

void BM_TesseractCliFrame(benchmark::State& state) {
  const std::string path = framePath();
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("tesseract"), const_cast<char*>(path.c_str()),
                    const_cast<char*>("stdout"),    const_cast<char*>("-l"),
                    const_cast<char*>("eng"),       nullptr};
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "tesseract", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc != 0 || ::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("tesseract's command-line tool did not run");
      return;
    }
  }
}

BENCHMARK(BM_OcrStreamFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_TesseractCliFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Console output plus the ratio of the two per-frame times.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (!run.error_occurred) times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void printRatio() const {
    const auto stream = times_.find("BM_OcrStreamFrame");
    const auto cli = times_.find("BM_TesseractCliFrame");
    if (stream == times_.end() || cli == times_.end() || cli->second <= 0) {
      std::printf("ratio: not available\n");
      return;
    }
    std::printf("per-frame time, --ocr-stream / tesseract command-line tool: %.3f\n",
                stream->second / cli->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio();
  ::unlink(framePath().c_str());
  benchmark::Shutdown();
  return 0;
}
