/*
 * Prints the capture devices of one media type as a single JSON line on standard output. Both
 * public listings run through printListing and differ only in media type, in the built-in type
 * searched beside the external one, and in whether entries carry "builtIn". The services come from
 * the caller, so its system version decides which external type name is searched.
 */
#include "CorvelMacNative/capture/device_listing.h"

#include <nlohmann/json.hpp>

#include "CorvelMacNative/platform/api/backend_roles.h"
#include "CorvelMacNative/platform/api/runloop/clock.h"
#include "CorvelMacNative/shared/standard_streams.h"

namespace capture {

namespace {

// The generic external type exists from system 14 on; before it the raw older name finds them.
std::vector<std::string> searchedTypes(const platform::OsVersion& osVersion, const char* builtInType) {
  return {osVersion.major >= 14 ? platform::kDeviceTypeExternal : platform::kDeviceTypeExternalUnknown,
          builtInType};
}

void printListing(const DeviceServices& services, platform::MediaType mediaType, const char* builtInType,
                  bool withBuiltIn) {
  std::string line = "[]";
  try {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& device :
         services.devices.discover(searchedTypes(services.osVersion, builtInType), mediaType)) {
      nlohmann::json entry = {{"id", device->uniqueID()}, {"name", device->localizedName()}};
      // True just for the built-in type that was searched; an external device found by the same
      // search gets false.
      if (withBuiltIn) entry["builtIn"] = device->deviceType() == builtInType;
      list.push_back(std::move(entry));
    }
    // Text that is not UTF-8 cannot be serialised: the listing falls back to "[]".
    line = list.dump();
  } catch (const nlohmann::json::exception&) {
    line = "[]";
  }
  // Placed after the try, so a JSON failure still answers with one line.
  shared::writeStdoutLine(line);
}

}  // namespace

DeviceServices systemDeviceServices() {
  return {platform::systemCaptureDevices(), platform::realClock(), platform::systemVersion()};
}

void listCameras(const DeviceServices& services) {
  printListing(services, platform::MediaType::video, platform::kDeviceTypeBuiltInWideAngleCamera, true);
}

void listAudioInputs(const DeviceServices& services) {
  printListing(services, platform::MediaType::audio, platform::kDeviceTypeBuiltInMicrophone, false);
}

}  // namespace capture
