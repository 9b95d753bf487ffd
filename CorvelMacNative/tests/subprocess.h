// Test support: runs a program with arguments, extra environment variables and optional
// standard input, and collects its standard output, standard error and exit status.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

// Starts a child program with pipes on its three standard streams and moves the data in a single
// poll loop until both outputs have ended and the input is written or given up. The child is
// reaped after that, and its wait status becomes one number. The call blocks without a time limit
// and leaves SIGPIPE ignored in the calling process.
extern char** environ;

// A status of -1 with empty texts means that the program was not started, because a pipe or the
// spawn failed.
struct SubprocessResult {
  int status = -1;  // exit status, or 128 + signal number when a signal ended it
  std::string out;
  std::string err;
};

inline SubprocessResult runSubprocess(const std::string& program, const std::vector<std::string>& arguments,
                                      const std::map<std::string, std::string>& extraEnvironment = {},
                                      const std::string& input = {}) {
  // Keyed by name, so an extra variable replaces the inherited one instead of standing beside it.
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    // Splits at the first equals sign: "A=b=c" gives the name A and the value "b=c".
    const auto equals = text.find('=');
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : extraEnvironment) environment[name] = value;
  std::vector<std::string> envText;
  for (const auto& [name, value] : environment) envText.push_back(name + "=" + value);
  std::vector<char*> envp, argv;
  // The pointers lead into the strings of envText, so that vector must be complete before this
  // loop and unchanged until the spawn; argText below likewise.
  for (auto& text : envText) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText{program};
  argText.insert(argText.end(), arguments.begin(), arguments.end());
  for (auto& text : argText) argv.push_back(text.data());
  argv.push_back(nullptr);

  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. Otherwise the child would hold a
  // write end of its own input and never see it end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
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
  // An ignored signal stays ignored across exec, so the default has to be asked for here.
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  SubprocessResult result;
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return result;
  }
  // Feed the input while reading both outputs, so that no pipe fills up and blocks the child.
  std::size_t fed = 0;
  int inFd = in[1];
  // With nothing to feed, closing the pipe at once lets the child read end of file.
  if (input.empty()) {
    ::close(inFd);
    inFd = -1;
  } else {
    ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  // poll skips entries with a negative descriptor, so a finished stream is retired by setting its
  // fd to -1.
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
  int open = 2;
  char buffer[65536];
  while (open > 0 || fds[2].fd >= 0) {
    if (::poll(fds, 3, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // A hang-up also wakes this read, which then returns 0 and closes the stream.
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
      // A write may take just part of the input; fed remembers where the next one goes on.
      const ssize_t n = ::write(fds[2].fd, input.data() + fed, input.size() - fed);
      if (n > 0) fed += static_cast<std::size_t>(n);
      if (n <= 0 || fed == input.size()) {
        ::close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by signal 9 gives 128 + 9 = 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}
