// The application's main menu as a model: titled items with key equivalents, actions and
// submenus. Key equivalents that the key window does not take are looked up here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CorvelMacNative/platform/api/windows/event.h"

namespace platform {

struct Menu;

struct MenuItem {
  std::string title;
  // Lower-case character; matched against the event's characters ignoring modifiers.
  std::string keyEquivalent;
  std::uint64_t keyEquivalentModifiers = modifier::command;
  // Either a handler, or a standard action sent down the responder chain ("cut:", "copy:",
  // "paste:", "selectAll:"); "terminate:" ends the application.
  std::function<void()> handler;
  std::string action;
  std::shared_ptr<Menu> submenu;
};

struct Menu {
  std::string title;
  std::vector<MenuItem> items;
};

// The item, at any depth, whose key equivalent matches a key-down event, or null.
const MenuItem* findKeyEquivalent(const Menu& menu, const Event& event);

}  // namespace platform
