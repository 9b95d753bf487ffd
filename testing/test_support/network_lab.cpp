/*
 * Builds small networks out of kernel namespaces by running the ip, nft and ss tools as child
 * processes and checking their exit status. A lab creates the namespaces, joins them with veth
 * pairs and records each address it assigns; fence() then turns those records into firewall rules.
 * Hence the order of use: add namespaces, link and address them, add routes, then fence, and fence
 * again after any later change. Names carry the process id, which lets a later lab recognise and
 * delete what a dead process left behind.
 */
#include "testing/test_support/network_lab.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace test_support {

namespace {

constexpr char kNamePrefix[] = "corvel-";
constexpr char kNetnsDir[] = "/run/netns";

// Shared by the labs of this process, so that two labs alive at once never pick the same names.
std::atomic<int> g_labCount{0};

// Runs a command, whose first word is the program, for at most 30 seconds. One that overruns is
// killed and reports 128 + 9 = 137, so with `check` set it throws like any other failure.
SubprocessResult runChecked(const std::vector<std::string>& command, bool check) {
  SubprocessOptions options;
  options.timeLimit = std::chrono::seconds(30);
  const SubprocessResult result =
      runSubprocess(command[0], std::vector<std::string>(command.begin() + 1, command.end()), options);
  if (check && result.status != 0) {
    std::string text;
    for (const std::string& word : command) text += word + " ";
    throw std::runtime_error("command failed (" + std::to_string(result.status) + "): " + text + "\n" +
                             result.out + result.err);
  }
  return result;
}

// Namespaces of test processes that are gone: "corvel-<pid>-…" whose pid no longer runs.
void removeStaleNamespaces() {
  DIR* dir = opendir(kNetnsDir);
  // The directory does not exist until a first named namespace is made, so there is nothing to
  // remove then.
  if (!dir) return;
  std::vector<std::string> stale;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind(kNamePrefix, 0) != 0) continue;
    // strtol stops at the next dash: "corvel-4711-0-client" gives 4711. A name without a number
    // gives 0 and is left alone.
    const long pid = std::strtol(name.c_str() + std::strlen(kNamePrefix), nullptr, 10);
    // Signal 0 only asks whether the process exists. Other errors, such as EPERM, mean that it
    // does, so only ESRCH marks the namespace as stale.
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  closedir(dir);
  // Deleting waits until the directory is closed, so that the listing does not change while it is
  // read. Failures are ignored, since another test process may have removed the same namespace
  // first.
  for (const std::string& name : stale) runChecked({"ip", "netns", "delete", name}, false);
}

std::string withoutPrefixLength(const std::string& cidr) { return cidr.substr(0, cidr.find('/')); }

}  // namespace

NetworkNamespace::NetworkNamespace(const std::string& name) : name_(name) {
  runChecked({"ip", "netns", "add", name_}, true);
  runChecked({"ip", "-n", name_, "link", "set", "lo", "up"}, true);
}

NetworkNamespace::~NetworkNamespace() {
  // Programs held by nobody else are killed here, while their namespace still has its name. The
  // delete is unchecked because a destructor must not throw.
  programs_.clear();
  runChecked({"ip", "netns", "delete", name_}, false);
}

SubprocessResult NetworkNamespace::run(const std::vector<std::string>& command, bool check) const {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), command.begin(), command.end());
  return runChecked(full, check);
}

std::shared_ptr<ChildProcess> NetworkNamespace::spawn(const std::vector<std::string>& command,
                                                      const std::string& logFile) {
  // The shell replaces itself with the program, so the child's pid is the program's.
  std::vector<std::string> arguments = {"netns", "exec", name_,
                                        "sh",    "-c",   "exec \"$0\" \"$@\" >>'" + logFile + "' 2>&1"};
  // The shell takes command[0] as $0 and the rest as $@, so spaces and quotes in them are not
  // parsed again. The log path stands inside single quotes and must not contain one itself.
  arguments.insert(arguments.end(), command.begin(), command.end());
  auto program = std::make_shared<ChildProcess>("ip", arguments);
  // This tells only that ip was launched; a command that fails later inside the namespace does not
  // throw here.
  if (!program->started()) throw std::runtime_error("cannot start " + command[0] + " in " + name_);
  // The namespace keeps a share of the program, which therefore runs on when the caller drops the
  // returned pointer and ends with the last share.
  programs_.push_back(program);
  return program;
}

// setns with CLONE_NEWNET moves only the calling thread, so a temporary thread enters and the
// caller stays where it was.
void NetworkNamespace::enter(const std::function<void()>& fn) const {
  std::exception_ptr failure;
  std::thread thread([&] {
    try {
      const std::string path = std::string(kNetnsDir) + "/" + name_;
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("open " + path + ": " + strerror(errno));
      const int entered = setns(fd, CLONE_NEWNET);
      // close may overwrite errno, so the setns error is kept first. The thread remains in the
      // namespace after the descriptor is closed.
      const int error = errno;
      close(fd);
      if (entered != 0) throw std::runtime_error("setns " + name_ + ": " + strerror(error));
      fn();
    } catch (...) {
      // An exception leaving a thread function would terminate the process. It is stored instead
      // and rethrown after join, which also makes reading `failure` free of a race.
      failure = std::current_exception();
    }
  });
  thread.join();
  if (failure) std::rethrow_exception(failure);
}

bool NetworkNamespace::waitListening(const std::string& protocol, const std::string& address, uint16_t port,
                                     int timeoutMs) const {
  // Listening sockets, numeric, without a header. Listing one protocol at a time leaves out the
  // protocol column, which makes the local address the fourth field. Anything but "udp" is taken
  // as TCP.
  const std::string flags = protocol == "udp" ? "-Hlun" : "-Hltn";
  const std::string port_text = ":" + std::to_string(port);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The test comes after the body, so even a timeout of 0 looks once.
  do {
    const SubprocessResult listed = run({"ss", flags, "sport = " + port_text}, false);
    std::istringstream lines(listed.out);
    std::string line;
    while (std::getline(lines, line)) {
      // The address itself, or a wildcard socket ("0.0.0.0", "*", "[::]", perhaps bound to an
      // interface: "*%lan1") on the port.
      std::istringstream fields(line);
      std::string state, received, sent, local;
      fields >> state >> received >> sent >> local;
      if (local.size() < port_text.size() ||
          local.compare(local.size() - port_text.size(), std::string::npos, port_text) != 0)
        continue;
      const std::string host = local.substr(0, local.size() - port_text.size());
      // "*%lan1:67" leaves host "*%lan1" and then "*". IPv6 hosts keep their brackets, so
      // `address` must be given as "[fd00::1]" to match.
      const std::string bare = host.substr(0, host.find('%'));
      if (bare == address || bare == "*" || bare == "0.0.0.0" || bare == "[::]") return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

std::string NetworkLab::unavailable() {
  if (geteuid() != 0) return "network namespaces need root here";
  for (const char* tool : {"ip", "nft"}) {
    if (runChecked({"sh", "-c", std::string("command -v ") + tool}, false).status != 0)
      return std::string(tool) + " is not installed";
  }
  // The probe's name has the usual prefix and pid, so the stale cleanup also covers a process that
  // dies during the probe.
  const std::string name = std::string(kNamePrefix) + std::to_string(getpid()) + "-probe";
  if (runChecked({"ip", "netns", "add", name}, false).status != 0) return "cannot create a network namespace";
  const bool veth =
      runChecked({"ip", "-n", name, "link", "add", "p0", "type", "veth", "peer", "name", "p1"}, false)
          .status == 0;
  const bool nft =
      runChecked({"ip", "netns", "exec", name, "nft", "add", "table", "inet", "probe"}, false).status == 0;
  // Both trials run before either result is judged, so the probe namespace is removed whichever of
  // them failed.
  runChecked({"ip", "netns", "delete", name}, false);
  if (!veth) return "cannot create veth pairs";
  if (!nft) return "nftables does not work in a network namespace";
  return {};
}

NetworkLab::NetworkLab() {
  removeStaleNamespaces();
  // The first lab of process 4711 gets "corvel-4711-0-", and add("client") then makes
  // "corvel-4711-0-client".
  prefix_ = std::string(kNamePrefix) + std::to_string(getpid()) + "-" + std::to_string(g_labCount++) + "-";
}

NetworkLab::~NetworkLab() {
  // Programs first (each namespace ends its own), then the namespaces with their links.
  while (!namespaces_.empty()) namespaces_.pop_back();
}

NetworkNamespace& NetworkLab::add(const std::string& role) {
  // The vector holds pointers, so references returned earlier stay valid as it grows. A role used
  // twice gives the same name, and the constructor throws.
  namespaces_.push_back(std::make_unique<NetworkNamespace>(prefix_ + role));
  return *namespaces_.back();
}

void NetworkLab::link(NetworkNamespace& a, const std::string& ifA, const std::string& addressA,
                      NetworkNamespace& b, const std::string& ifB, const std::string& addressB) {
  // The peer is created directly inside b, so neither end passes through the machine's own
  // namespace and both may be called "eth0".
  runChecked(
      {"ip", "-n", a.name(), "link", "add", ifA, "type", "veth", "peer", "name", ifB, "netns", b.name()},
      true);
  if (!addressA.empty()) addAddress(a, ifA, addressA);
  if (!addressB.empty()) addAddress(b, ifB, addressB);
  runChecked({"ip", "-n", a.name(), "link", "set", ifA, "up"}, true);
  runChecked({"ip", "-n", b.name(), "link", "set", ifB, "up"}, true);
}

void NetworkLab::addAddress(NetworkNamespace& ns, const std::string& interface, const std::string& cidr) {
  const bool v6 = cidr.find(':') != std::string::npos;
  std::vector<std::string> command = {"ip", "-n", ns.name()};
  if (v6) command.push_back("-6");
  for (const char* word : {"addr", "add"}) command.push_back(word);
  command.push_back(cidr);
  command.push_back("dev");
  command.push_back(interface);
  // Without nodad the address stays tentative during duplicate address detection, and binding to
  // it fails until that ends.
  if (v6) command.push_back("nodad");
  runChecked(command, true);
  (v6 ? ipv6_ : ipv4_).push_back(withoutPrefixLength(cidr));
}

// The gateway must already be reachable over an interface that is up, so link the namespaces
// first.
void NetworkLab::route(NetworkNamespace& ns, const std::string& destination, const std::string& via) {
  runChecked({"ip", "-n", ns.name(), "route", "add", destination, "via", via}, true);
}

// Addresses are listed singly, not as subnets, so subnet broadcasts and IPv4 multicast are dropped
// too. A namespace added later has no fence until the next call.
void NetworkLab::fence() {
  std::string v4 = "127.0.0.0/8";
  for (const std::string& a : ipv4_) v4 += ", " + a;
  std::string v6 = "::1, fe80::/10, ff02::/16";
  for (const std::string& a : ipv6_) v6 += ", " + a;
  // The output hook sees packets made in the namespace, the forward hook those it routes for
  // others; a router needs both.
  const std::string rules =
      "table inet corvel_fence {\n"
      "  chain out {\n    type filter hook output priority 0; policy accept;\n"
      "    ip daddr != { " +
      v4 + " } drop\n    ip6 daddr != { " + v6 +
      " } drop\n  }\n"
      "  chain forward {\n    type filter hook forward priority 0; policy accept;\n"
      "    ip daddr != { " +
      v4 + " } drop\n    ip6 daddr != { " + v6 +
      " } drop\n  }\n"
      "}\n";
  for (const auto& ns : namespaces_) {
    // Loading a table that exists adds to it, and the old rules would go on dropping addresses
    // given since. The delete is unchecked because the first call finds no table.
    ns->run({"nft", "delete", "table", "inet", "corvel_fence"}, false);
    // The rules travel as $0 and are printed through '%s', so neither the shell nor printf
    // interprets them.
    ns->run({"sh", "-c", "printf '%s' \"$0\" | nft -f -", rules}, true);
  }
}

// The counter has a table of its own, so a renewed fence does not reset it. The rule gives no
// verdict and lets the packet go on.
void NetworkLab::countUdpTo(NetworkNamespace& ns, const std::string& counter, uint16_t port) {
  ns.run({"nft", "add", "table", "inet", "corvel_count"}, true);
  ns.run({"nft", "add", "chain", "inet", "corvel_count", "out",
          "{ type filter hook output priority 0; policy accept; }"},
         true);
  ns.run({"nft", "add", "counter", "inet", "corvel_count", counter}, true);
  ns.run({"nft", "add", "rule", "inet", "corvel_count", "out", "udp", "dport", std::to_string(port),
          "counter", "name", counter},
         true);
}

uint64_t NetworkLab::counted(NetworkNamespace& ns, const std::string& counter) const {
  const SubprocessResult listed = ns.run({"nft", "list", "counter", "inet", "corvel_count", counter}, true);
  const size_t at = listed.out.find("packets ");
  if (at == std::string::npos) throw std::runtime_error("no counter " + counter + ": " + listed.out);
  // Skips the 8 characters of "packets "; for "packets 12 bytes 720" stoull stops at the space and
  // returns 12.
  return std::stoull(listed.out.substr(at + 8));
}

}  // namespace test_support
