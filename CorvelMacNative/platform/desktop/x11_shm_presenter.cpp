#include "CorvelMacNative/platform/desktop/x11_shm_presenter.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform::desktop {

namespace {

// Whether the request went through: errors come back as values (XCB never ends the process over
// a window that went away meanwhile).
bool succeeded(xcb_connection_t* connection, xcb_void_cookie_t cookie) {
  xcb_generic_error_t* error = xcb_request_check(connection, cookie);
  free(error);
  return error == nullptr;
}

// The visual's description, found in the server's setup.
const xcb_visualtype_t* findVisual(xcb_connection_t* connection, xcb_visualid_t id) {
  for (auto screen = xcb_setup_roots_iterator(xcb_get_setup(connection)); screen.rem;
       xcb_screen_next(&screen)) {
    for (auto depth = xcb_screen_allowed_depths_iterator(screen.data); depth.rem; xcb_depth_next(&depth)) {
      for (auto visual = xcb_depth_visuals_iterator(depth.data); visual.rem; xcb_visualtype_next(&visual)) {
        if (visual.data->visual_id == id) return visual.data;
      }
    }
  }
  return nullptr;
}

}  // namespace

struct X11ShmPresenter::State {
  xcb_connection_t* connection = nullptr;
  xcb_window_t window = 0;
  std::uint8_t depth = 0;
  xcb_gcontext_t gc = 0;
  bool shm = false;
  xcb_shm_seg_t segment = 0;
  std::uint8_t* memory = nullptr;  // the shared image, of `width` x `height` tightly packed pixels
  int width = 0;
  int height = 0;

  ~State() {
    dropImage();
    if (connection != nullptr) xcb_disconnect(connection);
  }

  void dropImage() {
    if (memory == nullptr) return;
    succeeded(connection, xcb_shm_detach_checked(connection, segment));
    shmdt(memory);
    memory = nullptr;
  }

  // Shared memory for a frame of the size; false (and plain images from then on) when none can
  // be had.
  bool sharedImage(int frameWidth, int frameHeight) {
    if (memory != nullptr && width == frameWidth && height == frameHeight) return true;
    dropImage();
    const int id =
        shmget(IPC_PRIVATE, std::size_t(frameWidth) * std::size_t(frameHeight) * 4, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* attached = shmat(id, nullptr, 0);
    // Removed once both sides let go, even if this process ends abruptly.
    shmctl(id, IPC_RMID, nullptr);
    if (attached == reinterpret_cast<void*>(-1)) return false;
    segment = xcb_generate_id(connection);
    if (!succeeded(connection, xcb_shm_attach_checked(connection, segment, std::uint32_t(id), 1))) {
      shmdt(attached);
      return false;
    }
    memory = static_cast<std::uint8_t*>(attached);
    width = frameWidth;
    height = frameHeight;
    return true;
  }
};

std::unique_ptr<X11ShmPresenter> X11ShmPresenter::open(const std::string& displayName, unsigned long window) {
  auto state = std::make_unique<State>();
  state->connection = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), nullptr);
  if (xcb_connection_has_error(state->connection)) return nullptr;
  xcb_connection_t* connection = state->connection;
  state->window = xcb_window_t(window);
  xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
      connection, xcb_get_window_attributes(connection, state->window), nullptr);
  xcb_get_geometry_reply_t* geometry =
      xcb_get_geometry_reply(connection, xcb_get_geometry(connection, state->window), nullptr);
  const xcb_visualtype_t* visual = attributes ? findVisual(connection, attributes->visual) : nullptr;
  state->depth = geometry ? geometry->depth : 0;
  free(attributes);
  free(geometry);
  // BGRA in memory is a 32-bit pixel with red at 0xff0000 on this little-endian machine.
  if (visual == nullptr || (state->depth != 24 && state->depth != 32) || visual->red_mask != 0xff0000 ||
      visual->green_mask != 0xff00 || visual->blue_mask != 0xff) {
    return nullptr;
  }
  state->gc = xcb_generate_id(connection);
  if (!succeeded(connection, xcb_create_gc_checked(connection, state->gc, state->window, 0, nullptr)))
    return nullptr;
  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(connection, &xcb_shm_id);
  state->shm = shm != nullptr && shm->present;
  return std::unique_ptr<X11ShmPresenter>(new X11ShmPresenter(std::move(state)));
}

X11ShmPresenter::X11ShmPresenter(std::unique_ptr<State> state) : state_(std::move(state)) {}

X11ShmPresenter::~X11ShmPresenter() {
  if (state_->gc != 0) xcb_free_gc(state_->connection, state_->gc);
}

bool X11ShmPresenter::usesSharedMemory() const { return state_->shm; }

bool X11ShmPresenter::present(const BitmapView& frame, int x, int y) {
  State& s = *state_;
  if (frame.width < 1 || frame.height < 1 || frame.pixels == nullptr || frame.width > 0x7fff ||
      frame.height > 0x7fff) {
    return false;
  }
  const auto width = std::uint16_t(frame.width), height = std::uint16_t(frame.height);
  const std::size_t rowBytes = std::size_t(frame.width) * 4;
  if (s.shm && !s.sharedImage(frame.width, frame.height)) s.shm = false;
  // Each request is checked, which also waits until the server has read the pixels: the shared
  // image is written again only afterwards.
  if (s.shm) {
    for (int row = 0; row < frame.height; ++row)
      std::memcpy(s.memory + std::size_t(row) * rowBytes, frame.row(row), rowBytes);
    return succeeded(s.connection,
                     xcb_shm_put_image_checked(s.connection, s.window, s.gc, width, height, 0, 0, width,
                                               height, std::int16_t(x), std::int16_t(y), s.depth,
                                               XCB_IMAGE_FORMAT_Z_PIXMAP, 0, s.segment, 0));
  }
  // Through the socket, a band of rows at a time within the server's request size.
  const std::size_t maximumBytes = std::size_t(xcb_get_maximum_request_length(s.connection)) * 4 - 64;
  const int band = int(std::max<std::size_t>(1, maximumBytes / rowBytes));
  std::vector<std::uint8_t> rows;
  for (int top = 0; top < frame.height; top += band) {
    const int count = std::min(band, frame.height - top);
    rows.resize(std::size_t(count) * rowBytes);
    for (int row = 0; row < count; ++row)
      std::memcpy(rows.data() + std::size_t(row) * rowBytes, frame.row(top + row), rowBytes);
    if (!succeeded(s.connection,
                   xcb_put_image_checked(s.connection, XCB_IMAGE_FORMAT_Z_PIXMAP, s.window, s.gc, width,
                                         std::uint16_t(count), std::int16_t(x), std::int16_t(y + top), 0,
                                         s.depth, std::uint32_t(rows.size()), rows.data()))) {
      return false;
    }
  }
  return true;
}

}  // namespace platform::desktop
