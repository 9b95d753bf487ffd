/*
 * Runs SDL on a thread of its own and turns its device events into the shared controller list. The
 * loop in run alternates between posted tasks and takeEvents, which opens and closes devices, adds
 * them to or removes them from the list, and refreshes those that reported input. Other threads
 * reach SDL only through post or perform; tasks_, started_, stopping_ and each task's done flag
 * are guarded by mutex_ and signalled through changed_, while open_ belongs to SDL's thread alone.
 */
#include "CorvelMacNative/platform/api/controllers/sdl/sdl_game_controllers.h"

#include <SDL.h>

#include <algorithm>
#include <chrono>

#include "CorvelMacNative/platform/api/runloop/serial_queue.h"

namespace platform {

// One device SDL opened: a game controller (with a profile) or a bare joystick (without). SDL
// objects are touched only on SDL's thread; the values, queue and handler under the mutex.
class SdlGameController final : public StoredGameController {
 public:
  // One of the two pointers is set and the other null. The instance id is read once here, since
  // later events name the device by it and it must outlast the closed handle.
  SdlGameController(SDL_GameController* controller, SDL_Joystick* joystick, GamepadKind kind)
      : StoredGameController(
            kind, controller ? std::optional<ExtendedGamepadValues>(ExtendedGamepadValues{}) : std::nullopt),
        controller_(controller),
        joystick_(joystick),
        instance_(SDL_JoystickInstanceID(controller ? SDL_GameControllerGetJoystick(controller) : joystick)) {
  }

  SDL_JoystickID instance() const { return instance_; }

  // SDL's thread: takes in the controller's values when they changed.
  void refresh() {
    // A bare joystick has no profile to fill, and a closed controller has no handle to read.
    if (!controller_) return;
    const ExtendedGamepadValues values = read();
    // Unchanged values are not stored again, so the value-changed handler stays quiet for events
    // that make no difference.
    if (extendedGamepad() != values) setValues(values);
  }

  // SDL's thread.
  void close() {
    if (controller_) {
      SDL_GameControllerClose(controller_);
    } else {
      SDL_JoystickClose(joystick_);
    }
    // Cleared so that a later refresh returns early instead of using a closed handle; the list's
    // users may still hold this object.
    controller_ = nullptr;
    joystick_ = nullptr;
  }

 private:
  ExtendedGamepadValues read() const {
    const auto pressed = [&](SDL_GameControllerButton button) {
      return SDL_GameControllerGetButton(controller_, button) != 0;
    };
    // Tells a button the device lacks (nothing) from one that is merely not pressed (false).
    const auto optional = [&](SDL_GameControllerButton button) -> std::optional<bool> {
      if (!SDL_GameControllerHasButton(controller_, button)) return std::nullopt;
      return pressed(button);
    };
    // SDL's axes run from -32768 to 32767 with y downwards; triggers from 0 to 32767.
    const auto axis = [&](SDL_GameControllerAxis axis) {
      // -32768 / 32767 falls slightly below -1, hence the clamp; 16384 gives about 0.5.
      return std::clamp(static_cast<float>(SDL_GameControllerGetAxis(controller_, axis)) / 32767.0f, -1.0f,
                        1.0f);
    };
    ExtendedGamepadValues values;
    values.buttonA = pressed(SDL_CONTROLLER_BUTTON_A);
    values.buttonB = pressed(SDL_CONTROLLER_BUTTON_B);
    values.buttonX = pressed(SDL_CONTROLLER_BUTTON_X);
    values.buttonY = pressed(SDL_CONTROLLER_BUTTON_Y);
    values.dpadLeft = pressed(SDL_CONTROLLER_BUTTON_DPAD_LEFT);
    values.dpadRight = pressed(SDL_CONTROLLER_BUTTON_DPAD_RIGHT);
    values.dpadUp = pressed(SDL_CONTROLLER_BUTTON_DPAD_UP);
    values.dpadDown = pressed(SDL_CONTROLLER_BUTTON_DPAD_DOWN);
    values.leftShoulder = pressed(SDL_CONTROLLER_BUTTON_LEFTSHOULDER);
    values.rightShoulder = pressed(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER);
    values.buttonMenu = pressed(SDL_CONTROLLER_BUTTON_START);
    values.buttonOptions = optional(SDL_CONTROLLER_BUTTON_BACK);
    values.buttonHome = optional(SDL_CONTROLLER_BUTTON_GUIDE);
    values.leftThumbstickButton = optional(SDL_CONTROLLER_BUTTON_LEFTSTICK);
    values.rightThumbstickButton = optional(SDL_CONTROLLER_BUTTON_RIGHTSTICK);
    if (kind() != GamepadKind::other) values.touchpadButton = optional(SDL_CONTROLLER_BUTTON_TOUCHPAD);
    // Triggers share the axis conversion, so a negative reading is cut to 0 to stay in 0..1.
    values.leftTrigger = std::max(axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT), 0.0f);
    values.rightTrigger = std::max(axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT), 0.0f);
    values.leftThumbstickX = axis(SDL_CONTROLLER_AXIS_LEFTX);
    // Negated because the profile counts upwards as positive: SDL's 32767, fully down, becomes -1.
    values.leftThumbstickY = -axis(SDL_CONTROLLER_AXIS_LEFTY);
    values.rightThumbstickX = axis(SDL_CONTROLLER_AXIS_RIGHTX);
    values.rightThumbstickY = -axis(SDL_CONTROLLER_AXIS_RIGHTY);
    return values;
  }

  SDL_GameController* controller_;
  SDL_Joystick* joystick_;
  const SDL_JoystickID instance_;
};

namespace {

// How often SDL's thread looks for events when nothing wakes it earlier.
constexpr auto kPollInterval = std::chrono::milliseconds(5);

GamepadKind kindOf(SDL_GameController* controller) {
  switch (SDL_GameControllerGetType(controller)) {
    case SDL_CONTROLLER_TYPE_PS5:
      return GamepadKind::dualSense;
    case SDL_CONTROLLER_TYPE_PS4:
      return GamepadKind::dualShock;
    default:
      return GamepadKind::other;
  }
}

}  // namespace

// Waits until the thread has tried to start SDL, so isAvailable has its final answer once
// construction ends.
SdlGameControllers::SdlGameControllers() {
  thread_ = std::thread([this] { run(); });
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return started_; });
}

SdlGameControllers::~SdlGameControllers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // The thread closes the devices and quits SDL before it ends, all while the members it uses
  // still exist.
  thread_.join();
}

// Only posts the hint to SDL's thread and returns without waiting for it to be set.
void SdlGameControllers::backgroundEventsChanged(bool monitor) {
  post(std::make_shared<Task>(
      Task{[monitor] { SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, monitor ? "1" : "0"); }}));
}

bool SdlGameControllers::isAvailable() const {
  std::lock_guard lock(mutex_);
  return available_;
}

// Blocks until the work and the event round after it are done, or until the object is stopping.
// Must not be called on SDL's thread, which would then wait for itself.
void SdlGameControllers::perform(std::function<void()> work) {
  const auto task = std::make_shared<Task>(Task{std::move(work)});
  post(task);
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return task->done || stopping_; });
}

void SdlGameControllers::post(const std::shared_ptr<Task>& task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(task);
  }
  changed_.notify_all();
}

void SdlGameControllers::run() {
  setCurrentThreadName("sdl-controllers");
  // SDL would otherwise turn SIGINT and SIGTERM into its own quit event, and the process would
  // no longer end on them.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  // When SDL cannot start, the loop still runs tasks, so perform does not hang; only the event
  // rounds are skipped.
  const bool available = SDL_Init(SDL_INIT_GAMECONTROLLER) == 0;
  {
    std::lock_guard lock(mutex_);
    available_ = available;
    started_ = true;
  }
  changed_.notify_all();

  std::unique_lock lock(mutex_);
  while (!stopping_) {
    while (!tasks_.empty()) {
      const std::shared_ptr<Task> task = tasks_.front();
      tasks_.pop_front();
      // Unlocked while the work and the events run, because both may post further tasks, which
      // takes this mutex.
      lock.unlock();
      task->work();
      // Comes before done is set, so a caller of perform finds the device changes its work caused
      // already in the list.
      if (available) takeEvents();
      lock.lock();
      task->done = true;
      changed_.notify_all();
    }
    lock.unlock();
    if (available) takeEvents();
    lock.lock();
    // Wakes at once for a task or for stopping; otherwise the 5 ms timeout leads to the next look
    // for events.
    changed_.wait_for(lock, kPollInterval, [this] { return stopping_ || !tasks_.empty(); });
  }
  lock.unlock();
  // Handles are closed before SDL_Quit ends the library they belong to. The controllers stay in
  // the list and no disconnect is announced.
  for (const auto& controller : open_) controller->close();
  open_.clear();
  if (available) SDL_Quit();
}

void SdlGameControllers::takeEvents() {
  const auto find = [this](SDL_JoystickID instance) -> std::shared_ptr<SdlGameController> {
    for (const auto& controller : open_) {
      if (controller->instance() == instance) return controller;
    }
    return nullptr;
  };
  const auto connect = [this](std::shared_ptr<SdlGameController> controller) {
    open_.push_back(controller);
    // Read before the controller joins the list, so observers of the connect already see its
    // current values.
    controller->refresh();
    add(std::move(controller));
  };
  std::vector<std::shared_ptr<SdlGameController>> moved;
  SDL_Event event;
  while (SDL_PollEvent(&event)) {
    switch (event.type) {
      case SDL_CONTROLLERDEVICEADDED:
        if (SDL_GameController* controller = SDL_GameControllerOpen(event.cdevice.which)) {
          // An added event carries a device index, while open_ is searched by instance id, so the
          // device has to be opened first. If it is already known, the close gives back the extra
          // reference that opening took.
          if (find(SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(controller)))) {
            SDL_GameControllerClose(controller);
          } else {
            connect(std::make_shared<SdlGameController>(controller, nullptr, kindOf(controller)));
          }
        }
        break;
      case SDL_JOYDEVICEADDED:
        // Game controllers arrive as SDL_CONTROLLERDEVICEADDED as well.
        if (!SDL_IsGameController(event.jdevice.which)) {
          if (SDL_Joystick* joystick = SDL_JoystickOpen(event.jdevice.which)) {
            if (find(SDL_JoystickInstanceID(joystick))) {
              SDL_JoystickClose(joystick);
            } else {
              connect(std::make_shared<SdlGameController>(nullptr, joystick, GamepadKind::other));
            }
          }
        }
        break;
      case SDL_CONTROLLERDEVICEREMOVED:
      case SDL_JOYDEVICEREMOVED:
        // Removal may be reported both as a controller and as a joystick; the second report finds
        // nothing and is ignored.
        if (const auto gone =
                find(event.type == SDL_CONTROLLERDEVICEREMOVED ? event.cdevice.which : event.jdevice.which)) {
          gone->close();
          std::erase(open_, gone);
          // Input from earlier in this round no longer matters for a device that has gone.
          std::erase(moved, gone);
          remove(gone);
        }
        break;
      case SDL_CONTROLLERAXISMOTION:
      case SDL_CONTROLLERBUTTONDOWN:
      case SDL_CONTROLLERBUTTONUP:
        if (const auto controller =
                find(event.type == SDL_CONTROLLERAXISMOTION ? event.caxis.which : event.cbutton.which)) {
          // Kept once however many events arrive: three stick motions and a button press lead to
          // one refresh.
          if (std::find(moved.begin(), moved.end(), controller) == moved.end()) moved.push_back(controller);
        }
        break;
      default:
        break;
    }
  }
  // One value-changed call per controller for everything that arrived together.
  for (const auto& controller : moved) controller->refresh();
}

std::unique_ptr<GameControllers> makeSdlGameControllers() { return std::make_unique<SdlGameControllers>(); }

}  // namespace platform
