#pragma once
// Test support: runs a program with arguments, extra environment variables and optional standard
// input, and collects its standard output, standard error and exit status.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace test_support {

struct SubprocessResult {
  int status = -1;  // exit status, or 128 + signal number when a signal ended it; -1 not started
  std::string out;
  std::string err;
  bool timedOut = false;  // the time limit passed and the program was killed
};

struct SubprocessOptions {
  // Not an aggregate, so a braced environment list picks the short form of runSubprocess below.
  SubprocessOptions() {}

  std::map<std::string, std::string> environment;  // set on top of this process's environment
  std::vector<std::string> unset;                  // names left out of the environment
  std::string input;                               // written to standard input
  bool keepInputOpen = false;  // standard input stays open after `input` until the program ends
  // With keepInputOpen: standard input is closed once the output so far satisfies this.
  std::function<bool(const std::string& out)> closeInputWhen;
  std::chrono::milliseconds timeLimit{0};  // above 0: the program is killed once it runs longer
};

// Runs `program` (looked up in PATH when it has no slash) to its end. The test process ignores
// SIGPIPE from then on, so a child that stops reading cannot end it; the child starts with the
// default action.
SubprocessResult runSubprocess(const std::string& program, const std::vector<std::string>& arguments,
                               const SubprocessOptions& options);

// A started program and the test's ends of its standard input, output and error pipes.
struct SpawnedChild {
  int pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts `program` as runSubprocess does (its input and keepInputOpen options are not used); false
// when it cannot be started.
bool spawnChild(const std::string& program, const std::vector<std::string>& arguments,
                const SubprocessOptions& options, SpawnedChild& child);

// A program the test talks to while it runs: lines written to its standard input, exact byte
// counts read back from its standard output (standard error is collected on the side).
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const SubprocessOptions& options = {});
  // Kills the program if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return child_.pid > 0; }
  pid_t pid() const { return child_.pid; }
  // False when the program no longer reads its input.
  bool send(const std::string& text);
  // Exactly `count` bytes of standard output, or fewer when the output ends or the time runs out.
  std::string read(std::size_t count, std::chrono::milliseconds timeLimit = std::chrono::seconds(30));
  // Ends the input; then everything the program still writes and its status (killed after the
  // time limit).
  SubprocessResult finish(std::chrono::milliseconds timeLimit = std::chrono::seconds(30));

 private:
  // Reads what is there from standard output and error, waiting at most `waitMs`; false once both
  // have ended.
  bool pump(int waitMs);

  SpawnedChild child_;
  std::string out_;
  std::string err_;
};

inline SubprocessResult runSubprocess(const std::string& program, const std::vector<std::string>& arguments,
                                      const std::map<std::string, std::string>& environment = {},
                                      const std::string& input = {}) {
  SubprocessOptions options;
  options.environment = environment;
  options.input = input;
  return runSubprocess(program, arguments, options);
}

}  // namespace test_support
