/*
 * Starts child processes with all three standard streams on pipes and collects their output and
 * exit status. Both ways of use rest on spawnChild: runSubprocess does everything in one call with
 * a poll loop, while ChildProcess keeps the child between calls and gathers output in buffers
 * whenever read or finish pumps the pipes. Each path ends by closing the parent's pipe ends and
 * then reaping the child with waitpid.
 */
#include "testing/test_support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace test_support {

bool spawnChild(const std::string& program, const std::vector<std::string>& arguments,
                const SubprocessOptions& options, SpawnedChild& child) {
  // Keyed by name so that overrides replace inherited values; a name both set and unset in the
  // options ends up absent.
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : options.environment) environment[name] = value;
  for (const std::string& name : options.unset) environment.erase(name);
  std::vector<std::string> envText;
  for (const auto& [name, value] : environment) envText.push_back(name + "=" + value);
  // These pointers refer into envText and argText, which must stay alive and unchanged until the
  // spawn call returns.
  std::vector<char*> envp, argv;
  for (auto& text : envText) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText{program};
  argText.insert(argText.end(), arguments.begin(), arguments.end());
  for (auto& text : argText) argv.push_back(text.data());
  argv.push_back(nullptr);

  // Close-on-exec keeps the pipe ends out of this and other children; a stray copy of a write end
  // would hold back end of file. The dup2 actions below give the child descriptors 0 to 2 without
  // that flag.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]);
    return false;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The test ignores SIGPIPE for its own writes to the child; the child starts with the default.
  ::signal(SIGPIPE, SIG_IGN);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // An ignored signal stays ignored across exec, so the child's SIGPIPE has to be reset
  // explicitly.
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // Looks the program up in PATH when its name has no slash, and returns the error number instead
  // of setting errno.
  const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return false;
  }
  // From here the caller owns the pid and the three descriptors, and must close and reap them.
  child = {pid, in[1], out[0], err[0]};
  return true;
}

SubprocessResult runSubprocess(const std::string& program, const std::vector<std::string>& arguments,
                               const SubprocessOptions& options) {
  SubprocessResult result;
  SpawnedChild child;
  if (!spawnChild(program, arguments, options, child)) return result;
  const pid_t pid = child.pid;
  int in[2] = {-1, child.in}, out[2] = {child.out, -1}, err[2] = {child.err, -1};
  // Feed the input while reading both outputs, so that no pipe fills up and blocks the child.
  std::size_t fed = 0;
  int inFd = in[1];
  if (options.input.empty()) {
    if (!options.keepInputOpen) ::close(inFd);
    inFd = -1;
  } else {
    ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  // poll skips negative descriptors, so setting an entry to -1 retires it.
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
  const auto deadline = std::chrono::steady_clock::now() + options.timeLimit;
  bool inputClosed = !options.keepInputOpen;
  int open = 2;
  char buffer[65536];
  // Runs until both outputs reach end of file and the input is delivered. A descendant of the
  // child that inherited an output pipe keeps the loop going after the child itself has exited.
  while (open > 0 || fds[2].fd >= 0) {
    int waitMs = -1;
    if (options.timeLimit.count() > 0) {
      // Rounding up turns 0.3 ms left into a wait of 1 ms; rounding down would give 0 and make
      // poll spin.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(pid, SIGKILL);
        result.timedOut = true;
        break;
      }
      waitMs = int(left.count());
    }
    // An interrupted poll comes back here, and the time left is worked out anew.
    if (::poll(fds, 3, waitMs) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a hang-up is reported as POLLHUP, and the read then
      // returns 0 and closes the entry.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      const ssize_t n = ::write(fds[2].fd, options.input.data() + fed, options.input.size() - fed);
      if (n > 0) fed += static_cast<std::size_t>(n);
      // A failed write means the child no longer reads, for example EPIPE after it closed its
      // input; the rest of the input is dropped.
      if (n <= 0 || fed == options.input.size()) {
        if (!options.keepInputOpen) ::close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
    // Asked after every round with all output so far, but only once the given input is fully
    // written.
    if (!inputClosed && fds[2].fd < 0 && options.closeInputWhen && options.closeInputWhen(result.out)) {
      ::close(in[1]);
      inputClosed = true;
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd >= 0) ::close(fds[i].fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Covers an input kept open to the end and one cut off by the time limit; in the other cases it
  // is closed already, and its number may belong to another file.
  if (!inputClosed || fds[2].fd >= 0) ::close(in[1]);
  // Death by signal follows the shell's convention: SIGKILL gives 128 + 9 = 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const SubprocessOptions& options) {
  // A failed start does not throw; it leaves a blank record, so callers have to ask started().
  if (!spawnChild(program, arguments, options, child_)) child_ = {};
}

ChildProcess::~ChildProcess() {
  if (child_.pid <= 0) return;
  ::kill(child_.pid, SIGKILL);
  // Reaps the killed child so that no zombie remains. The limit matters when a descendant still
  // holds the output pipes open.
  finish(std::chrono::milliseconds(1000));
}

// Blocks until the child has taken the whole text. After finish the input is -1, and any text but
// an empty one gives false.
bool ChildProcess::send(const std::string& text) {
  std::size_t written = 0;
  while (child_.in >= 0 && written < text.size()) {
    const ssize_t n = ::write(child_.in, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return written == text.size();
}

// One round of waiting and reading. False means both outputs are closed; a timeout or interrupted
// poll gives true, so callers watch their own deadline.
bool ChildProcess::pump(int waitMs) {
  pollfd fds[2] = {{child_.out, POLLIN, 0}, {child_.err, POLLIN, 0}};
  if (fds[0].fd < 0 && fds[1].fd < 0) return false;
  if (::poll(fds, 2, waitMs) <= 0) return true;
  char buffer[65536];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
    } else {
      ::close(fds[i].fd);
      (i == 0 ? child_.out : child_.err) = -1;
    }
  }
  return true;
}

// Returns fewer than `count` bytes on timeout or end of output. Error output is drained meanwhile,
// so a child that writes much of it does not block.
std::string ChildProcess::read(std::size_t count, std::chrono::milliseconds timeLimit) {
  const auto deadline = std::chrono::steady_clock::now() + timeLimit;
  while (out_.size() < count && child_.out >= 0) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !pump(int(left.count()))) break;
  }
  const std::string taken = out_.substr(0, count);
  // Bytes beyond `count` stay buffered for the next read or for finish.
  out_.erase(0, taken.size());
  return taken;
}

SubprocessResult ChildProcess::finish(std::chrono::milliseconds timeLimit) {
  SubprocessResult result;
  if (child_.pid <= 0) return result;
  // End of file on its input is what tells many programs to exit, so it comes before the wait.
  if (child_.in >= 0) ::close(child_.in);
  child_.in = -1;
  const auto deadline = std::chrono::steady_clock::now() + timeLimit;
  while (child_.out >= 0 || child_.err >= 0) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(child_.pid, SIGKILL);
      result.timedOut = true;
      break;
    }
    pump(int(left.count()));
  }
  for (int* fd : {&child_.out, &child_.err}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  int status = 0;
  ::waitpid(child_.pid, &status, 0);
  // Makes a second finish and the destructor do nothing; the pid is free for reuse once reaped,
  // and a later kill could hit another process.
  child_.pid = -1;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Holds only the output that earlier read calls did not take.
  result.out = std::move(out_);
  result.err = std::move(err_);
  return result;
}

}  // namespace test_support
