// "--list-cameras" and "--list-audio-inputs": the video or audio capture devices as one compact
// JSON line on standard output, [{"id", "name", "builtIn"}] for cameras and [{"id", "name"}] for
// audio inputs, in the system's order; "[]" when there are none or the line cannot be made.
#pragma once

#include "CorvelMacNative/platform/api/capture/capture_devices.h"
#include "CorvelMacNative/platform/api/system/machine.h"

namespace capture {

// The device roles the device modes work with, handed in as one set so that tests can give
// stand-ins on virtual time and the process gives its own.
struct DeviceServices {
  platform::CaptureDevices& devices;
  platform::Clock& clock;
  platform::OsVersion osVersion;
};

// The process's own devices, the real clock and the system version.
DeviceServices systemDeviceServices();

void listCameras(const DeviceServices& services);
void listAudioInputs(const DeviceServices& services);

}  // namespace capture
