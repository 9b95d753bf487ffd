// The desktop's GPU, display links, audio players and process activities.
#include "CorvelMacNative/platform/desktop/desktop_backend.h"
#include "CorvelMacNative/platform/desktop/desktop_process_activities.h"
#include "CorvelMacNative/platform/desktop/gl_gpu.h"
#include "CorvelMacNative/platform/desktop/pulse_clip_players.h"
#include "CorvelMacNative/platform/desktop/x11_display_links.h"

namespace platform::desktop {

void addDesktopMediaRoles(BackendRoles& roles) {
  roles.gpu = &desktopGpu;
  roles.displayLinks = &desktopDisplayLinks;
  roles.audioPlayers = &desktopAudioPlayers;
  roles.processActivities = &desktopProcessActivities;
}

}  // namespace platform::desktop
