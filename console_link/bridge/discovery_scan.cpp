// The discovery scan behind h18 and h03.
#include "console_link/bridge/discovery_scan.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "console_link/bridge/boundary_guard.h"
#include "console_link/bridge/core_start.h"
#include "console_link/bridge/discard_core_log.h"
#include "console_link/core/discovery/discovery.h"

namespace bridge {
namespace {

constexpr uint32_t kDefaultScanMs = 2000;
constexpr uint32_t kMinScanMs = 300;
constexpr uint32_t kMaxScanMs = 10000;
constexpr uint32_t kSecondRoundMaxMs = 350;

// One scan's consoles: the keys ("address|host-id") already reported and their records.
struct DiscoveryScan {
  std::mutex mutex;
  std::set<std::string> keys;
  std::vector<DiscoveredHost> hosts;
  DiscoveredHostCallback callback;
  void* user;

  static void onHost(const core::DiscoveryHost* host, void* user);
  // Keeps a console not reported before and hands it to the callback.
  void keep(const core::DiscoveryHost& host);
};

void copyText(char* field, size_t size, const char* text) { snprintf(field, size, "%s", text ? text : ""); }

void DiscoveryScan::onHost(const core::DiscoveryHost* host, void* user) {
  auto* scan = static_cast<DiscoveryScan*>(user);
  if (host == nullptr || scan == nullptr) return;
  // Runs on the discovery thread: a console that cannot be recorded (no memory) is not reported.
  guardBoundary([&] { scan->keep(*host); });
}

void DiscoveryScan::keep(const core::DiscoveryHost& host) {
  std::string key = host.host_addr ? host.host_addr : "";
  key += '|';
  key += host.host_id ? host.host_id : "";

  DiscoveredHost record{};
  copyText(record.hostAddress, sizeof record.hostAddress, host.host_addr);
  copyText(record.hostName, sizeof record.hostName, host.host_name);
  copyText(record.hostId, sizeof record.hostId, host.host_id);
  copyText(record.systemVersion, sizeof record.systemVersion, host.system_version);
  copyText(record.runningAppTitleId, sizeof record.runningAppTitleId, host.running_app_titleid);
  copyText(record.runningAppName, sizeof record.runningAppName, host.running_app_name);
  record.isPs5 = core::discovery_host_is_ps5(&host) ? 1 : 0;
  record.state = static_cast<int32_t>(host.state);
  record.hostRequestPort = host.host_request_port;

  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!keys.insert(std::move(key)).second) return;
    hosts.push_back(record);
  }
  if (callback) callback(&record, user);
}

// The search requests of one round to every target: PS5 first, then PS4.
void sendRound(core::Discovery* discovery, const std::vector<in_addr>& targets) {
  static const struct {
    const char* version;
    uint16_t port;
  } kKinds[] = {{core::kDiscoveryProtocolVersionPs5, core::kDiscoveryPortPs5},
                {core::kDiscoveryProtocolVersionPs4, core::kDiscoveryPortPs4}};
  for (const in_addr& address : targets) {
    for (const auto& kind : kKinds) {
      sockaddr_in destination{};
      destination.sin_family = AF_INET;
      destination.sin_addr = address;
      destination.sin_port = htons(kind.port);
      core::DiscoveryPacket packet{core::DiscoveryCmd::Search, kind.version, 0};
      // A console that cannot be reached simply does not answer.
      (void)core::discovery_send(discovery, &packet, reinterpret_cast<const sockaddr*>(&destination),
                                 sizeof destination);
    }
  }
}

}  // namespace

ScanTiming scanTiming(int32_t timeoutMs) {
  const uint32_t total =
      timeoutMs < 1 ? kDefaultScanMs : std::clamp(static_cast<uint32_t>(timeoutMs), kMinScanMs, kMaxScanMs);
  return {total, std::min(total / 2, kSecondRoundMaxMs)};
}

int32_t scanConsoles(const char* target, int32_t timeoutMs, DiscoveredHostCallback callback, void* user) {
  initCoreOnce();
  // Everything that may allocate comes before the thread starts, so a failure cannot leave the
  // thread running on a scan that is gone.
  const ScanTiming timing = scanTiming(timeoutMs);
  std::vector<in_addr> targets;
  in_addr unicast{};
  if (target != nullptr && target[0] != '\0' && inet_pton(AF_INET, target, &unicast) == 1) {
    if (unicast.s_addr != htonl(INADDR_ANY)) targets.push_back(unicast);
  } else {
    targets.push_back(in_addr{htonl(INADDR_BROADCAST)});
  }

  core::Log log;
  core::log_init(&log, kDiscardedLogMask, discardCoreLog, nullptr);
  core::Discovery discovery;
  if (core::discovery_init(&discovery, &log, AF_INET) != core::ErrorCode::Success) return -1;

  DiscoveryScan scan;
  scan.callback = callback;
  scan.user = user;
  core::DiscoveryThread thread;
  if (core::discovery_thread_start(&thread, &discovery, DiscoveryScan::onHost, &scan) !=
      core::ErrorCode::Success) {
    core::discovery_fini(&discovery);
    return -2;
  }

  sendRound(&discovery, targets);
  std::this_thread::sleep_for(std::chrono::milliseconds(timing.secondRoundAfterMs));
  sendRound(&discovery, targets);
  std::this_thread::sleep_for(std::chrono::milliseconds(timing.totalMs - timing.secondRoundAfterMs));

  core::discovery_thread_stop(&thread);
  core::discovery_fini(&discovery);
  std::lock_guard<std::mutex> lock(scan.mutex);
  return static_cast<int32_t>(scan.hosts.size());
}

}  // namespace bridge
