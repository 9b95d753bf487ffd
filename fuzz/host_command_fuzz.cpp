// The daemon's host command lines: the line reader's JSON parsing and nesting limit, then every
// command's key readers on the line's object. The first byte names the command, so each command
// sees arbitrary objects whatever the line's own "cmd" says. Strings a command keeps must be
// writable back as JSON, as the host's replies are.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "CorvelMacNative/daemon/commands/command_line_reader.h"
#include "CorvelMacNative/daemon/commands/host_commands.h"

namespace {

constexpr const char* kNames[] = {"show_subtitle",
                                  "clear_subtitle",
                                  "hide_subtitle",
                                  "config_overlay",
                                  "set_drag_mode",
                                  "set_roi_guide",
                                  "flash_roi_guide",
                                  "select_roi",
                                  "show_quick_popup",
                                  "hide_quick_popup",
                                  "open_ps5_player",
                                  "set_player_sharpness",
                                  "open_roi_calibrator",
                                  "close_ps5_player",
                                  "open_path",
                                  "save_file_panel",
                                  "show_menu_overlay",
                                  "hide_menu_overlay",
                                  "show_screen_ar",
                                  "hide_screen_ar",
                                  "set_external_screen_ar_bounds",
                                  "update_hotkeys",
                                  "synth_apple_tts",
                                  "play_tts_clip",
                                  "stop_tts",
                                  "set_display_awake",
                                  "quit"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view name = kNames[data[0] % std::size(kNames)];
  const std::string_view line(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto command = commands::parseCommandLine(line);
  if (!command) return 0;
  (void)command->object.dump();  // throws (and so fails) on text that is not valid UTF-8

  (void)commands::parseHostCommand(command->name, command->object);
  const auto parsed = commands::parseHostCommand(name, command->object);
  if (!parsed) std::abort();
  if (const auto* bounds = std::get_if<commands::SetExternalScreenArBoundsCommand>(&*parsed)) {
    (void)commands::externalBoundsAction(*bounds);
  } else if (const auto* stop = std::get_if<commands::StopTtsCommand>(&*parsed)) {
    (void)commands::stopTtsAction(*stop);
  }
  return 0;
}
