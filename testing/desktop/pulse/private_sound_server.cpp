/*
 * Runs a PulseAudio process configured from a temporary folder and points PULSE_SERVER at it for
 * the object's lifetime. The constructor writes the configuration, forks, waits for the server's
 * socket and pipe to appear, and only then changes the variable. The destructor undoes this in
 * reverse: first the variable, then the process. A separate helper builds WAV files in memory.
 */
#include "testing/desktop/pulse/private_sound_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace desktop_test {

namespace {

using namespace std::chrono_literals;

// Appends the lowest byte first: 48000 (0xBB80) in 4 bytes becomes 80 BB 00 00.
void putLe(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

PrivateSoundServer::PrivateSoundServer() {
  if (!folder_.ok()) {
    failure_ = "no temporary folder";
    return;
  }
  const std::string dir = folder_.path();
  std::ofstream(dir + "/default.pa")
      << "load-module module-native-protocol-unix socket=" << dir << "/native auth-anonymous=1\n"
      << "load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers\n"
      << "load-module module-pipe-source source_name=line_in file=" << dir
      << "/line_in format=s16le rate=48000 channels=2 source_properties=device.description=Line-In\n"
      << "load-module module-pipe-source source_name=builtin_mic file=" << dir
      << "/builtin_mic format=s16le rate=48000 channels=2 "
         "source_properties=\"device.description='Built-in Microphone' device.form_factor=internal\"\n"
      << "set-default-sink speakers\n"
      << "set-default-source line_in\n";
  // Everything the child needs is made before the fork: it only redirects and executes.
  std::vector<std::string> environment;
  // The inherited entries are left out because a second entry of the same name could be hidden by
  // the first. PULSE_SERVER gets no replacement, so the server does not see another server's
  // address.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.rfind("XDG_RUNTIME_DIR=", 0) == 0 || text.rfind("HOME=", 0) == 0 ||
        text.rfind("PULSE_SERVER=", 0) == 0)
      continue;
    environment.push_back(text);
  }
  environment.push_back("XDG_RUNTIME_DIR=" + dir);
  environment.push_back("HOME=" + dir);
  std::vector<char*> envp;
  // These pointers lead into the strings of the vector, which must not change or go away before
  // the fork.
  for (std::string& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);
  const std::string config = dir + "/default.pa";
  std::vector<std::string> arguments = {
      "pulseaudio", "-n",  "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
      "-F",         config};
  std::vector<char*> argv;
  for (std::string& text : arguments) argv.push_back(text.data());
  argv.push_back(nullptr);
  // The copies made by dup2 lack the close-on-exec flag, so they survive into pulseaudio while
  // this descriptor does not.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // If pulseaudio cannot be executed, the child exits with 127 and the wait loop below notices its
  // end.
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execvpe("pulseaudio", argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(null);
  if (child < 0) {
    failure_ = "cannot start pulseaudio";
    return;
  }
  pid_ = child;
  // The socket appears once the server listens; then the pipes are there too.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  struct stat info {};
  while (std::chrono::steady_clock::now() < deadline) {
    if (::stat((dir + "/native").c_str(), &info) == 0 && ::stat((dir + "/builtin_mic").c_str(), &info) == 0)
      break;
    int status = 0;
    // This call has reaped the child, so its id may be reused; forgetting it keeps the destructor
    // from signalling another process.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      failure_ = "pulseaudio ended at start (is it installed?)";
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  // The loop also ends at the deadline, so the socket is checked once more. The process id is kept
  // here, and the destructor still stops a server that was too slow.
  if (::stat((dir + "/native").c_str(), &info) != 0) {
    failure_ = "pulseaudio did not listen within 10 s";
    return;
  }
  // Copied before setenv replaces it. The flag tells a variable that was unset from one that was
  // empty.
  if (const char* server = std::getenv("PULSE_SERVER")) {
    hadServer_ = true;
    savedServer_ = server;
  }
  ::setenv("PULSE_SERVER", address().c_str(), 1);
  ready_ = true;
}

PrivateSoundServer::~PrivateSoundServer() {
  // A constructor that failed never touched the variable, so there is nothing to restore.
  if (ready_) {
    if (hadServer_) {
      ::setenv("PULSE_SERVER", savedServer_.c_str(), 1);
    } else {
      ::unsetenv("PULSE_SERVER");
    }
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Zero means the child is still running. It gets 5 seconds to end after SIGTERM; then SIGKILL
    // and a blocking wait make sure that it is reaped.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
}

std::string PrivateSoundServer::address() const { return "unix:" + folder_.path() + "/native"; }

// The caller owns the descriptor and must close it; it is -1 on failure. Opening a pipe for
// writing blocks until a reader has it open.
int PrivateSoundServer::openLineIn() {
  return ::open((folder_.path() + "/line_in").c_str(), O_WRONLY | O_CLOEXEC);
}

std::vector<std::uint8_t> wavFile(const std::vector<std::int16_t>& samples, int channels, int rate) {
  std::vector<std::uint8_t> out = {'R', 'I', 'F', 'F'};
  const auto dataSize = static_cast<std::uint32_t>(samples.size() * 2);
  // Counts everything after the first 8 bytes: 36 bytes of header plus the samples. For 960
  // samples the data takes 1920 bytes, this field holds 1956 and the file has 1964.
  putLe(out, 36 + dataSize, 4);
  for (char c : std::string("WAVEfmt ")) out.push_back(static_cast<std::uint8_t>(c));
  putLe(out, 16, 4);
  putLe(out, 1, 2);
  putLe(out, static_cast<std::uint32_t>(channels), 2);
  putLe(out, static_cast<std::uint32_t>(rate), 4);
  // Bytes per second, then bytes per frame: 48000 Hz stereo gives 192000 and 4.
  putLe(out, static_cast<std::uint32_t>(rate * channels * 2), 4);
  putLe(out, static_cast<std::uint32_t>(channels * 2), 2);
  putLe(out, 16, 2);
  for (char c : std::string("data")) out.push_back(static_cast<std::uint8_t>(c));
  putLe(out, dataSize, 4);
  // The unsigned cast keeps the bit pattern of negative samples: -2 becomes 0xFFFE, written as FE
  // FF.
  for (std::int16_t sample : samples) putLe(out, static_cast<std::uint16_t>(sample), 2);
  return out;
}

}  // namespace desktop_test
