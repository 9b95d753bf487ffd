#pragma once
// Test support: runs a program with arguments, extra environment variables and optional standard
// input, and collects its standard output, standard error and exit status.

#include <chrono>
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
  bool keepInputOpen = false;              // standard input stays open after `input` until the program ends
  std::chrono::milliseconds timeLimit{0};  // above 0: the program is killed once it runs longer
};

// Runs `program` (looked up in PATH when it has no slash) to its end. The test process ignores
// SIGPIPE from then on, so a child that stops reading cannot end it; the child starts with the
// default action.
SubprocessResult runSubprocess(const std::string& program, const std::vector<std::string>& arguments,
                               const SubprocessOptions& options);

inline SubprocessResult runSubprocess(const std::string& program, const std::vector<std::string>& arguments,
                                      const std::map<std::string, std::string>& environment = {},
                                      const std::string& input = {}) {
  SubprocessOptions options;
  options.environment = environment;
  options.input = input;
  return runSubprocess(program, arguments, options);
}

}  // namespace test_support
