// Recognition time of one 1280 x 720 frame with three lines of text through "--ocr-stream" (one
// long-lived process, the way the host uses it), against tesseract's own command-line tool on the
// same frame, the two taking turns in one loop. Prints the ratio stream / command-line tool at
// the end.

#include "testing/test_support/text_image_renderer.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The environment for tesseract's command-line tool: ours, with the engine's parallel regions on
// one thread as the stream process runs them (spinning OpenMP workers would measure the
// machine's load, not the recogniser).
std::vector<std::string> cliEnvironment() {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "OMP_THREAD_LIMIT=", 17) != 0) variables.emplace_back(*entry);
  }
  variables.emplace_back("OMP_THREAD_LIMIT=1");
  return variables;
}

// Runs tesseract's command-line tool on the frame's PNG; false when it did not run cleanly.
bool runTesseractCli(const std::string& path) {
  static const std::vector<std::string> variables = cliEnvironment();
  std::vector<char*> envp;
  for (const std::string& variable : variables) envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("tesseract"), const_cast<char*>(path.c_str()),
                  const_cast<char*>("stdout"),    const_cast<char*>("-l"),
                  const_cast<char*>("eng"),       nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "tesseract", &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return rc == 0 && ::waitpid(pid, &status, 0) >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Each iteration recognises the frame once through the stream process and once with the
// command-line tool, timed apart by the wall clock, so load from elsewhere on the machine weighs
// on both alike. Reported: the stream's time per frame (the benchmark's own time), the tool's
// (cli_ms) and the ratio stream / tool.
void BM_OcrStreamVersusTesseractCli(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  OcrStreamProcess process;
  const std::string request = streamRequest();
  const std::string path = framePath();
  std::string reply;
  if (!process.recognise(request, reply)) {  // loads the engine before timing
    state.SkipWithError("the stream process did not answer");
    return;
  }
  double streamSeconds = 0, cliSeconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!process.recognise(request, reply)) {
      state.SkipWithError("the stream process stopped");
      return;
    }
    const double stream = secondsSince(start);
    streamSeconds += stream;
    state.SetIterationTime(stream);

    start = std::chrono::steady_clock::now();
    if (!runTesseractCli(path)) {
      state.SkipWithError("tesseract's command-line tool did not run");
      return;
    }
    cliSeconds += secondsSince(start);
  }
  // The reply must hold the frame's three lines, or the timing measures nothing useful.
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = reply.find("\"words\"", at)) != std::string::npos; ++at) ++lines;
  state.SetLabel(std::to_string(lines) + " lines found");
  const double iterations = static_cast<double>(state.iterations());
  state.counters["cli_ms"] = benchmark::Counter(cliSeconds * 1e3 / iterations);
  state.counters["stream_over_cli"] = benchmark::Counter(cliSeconds > 0 ? streamSeconds / cliSeconds : 0);
}

BENCHMARK(BM_OcrStreamVersusTesseractCli)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseManualTime();

// Console output plus the ratio of the two per-frame times.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto ratio = run.counters.find("stream_over_cli");
      if (!run.error_occurred && ratio != run.counters.end()) ratio_ = ratio->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void printRatio() const {
    if (ratio_ <= 0) {
      std::printf("ratio: not available\n");
      return;
    }
    std::printf("per-frame time, --ocr-stream / tesseract command-line tool: %.3f\n", ratio_);
  }

 private:
  double ratio_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // The stream process measured is the headless one, also where DISPLAY is set.
  ::setenv("CORVEL_PLATFORM", "headless", 1);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio();
  ::unlink(framePath().c_str());
  benchmark::Shutdown();
  return 0;
}
