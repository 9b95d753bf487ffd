#include "CorvelMacNative/platform/desktop/capture/x_pixels.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace platform::desktop {

namespace {

// Depth-24 pixels leave the top byte of each 32-bit pixel undefined: it is set opaque, in place,
// sixteen bytes at a time, each loaded, changed and stored straight back.
void setOpaque(std::uint8_t* pixels, std::size_t count) {
  using Lanes = std::uint32_t __attribute__((vector_size(16)));
  constexpr std::size_t kLanes = sizeof(Lanes) / 4;
  std::size_t at = 0;
  for (; at + kLanes <= count; at += kLanes) {
    Lanes value;
    std::memcpy(&value, pixels + 4 * at, sizeof value);
    value |= 0xff000000u;
    std::memcpy(pixels + 4 * at, &value, sizeof value);
  }
  for (; at < count; ++at) pixels[4 * at + 3] = 0xff;
}

void setRowsOpaque(std::uint8_t* rows, std::size_t bytesPerRow, int width, int height) {
  const auto pixels = static_cast<std::size_t>(width);
  if (bytesPerRow == 4 * pixels) return setOpaque(rows, pixels * static_cast<std::size_t>(height));
  for (int row = 0; row < height; ++row)
    setOpaque(rows + static_cast<std::size_t>(row) * bytesPerRow, pixels);
}

}  // namespace

void makeOpaque(PixelBuffer& buffer) {
  setRowsOpaque(buffer.mutableBaseAddress(), buffer.bytesPerRow(), buffer.width(), buffer.height());
}

// One shared-memory image attached to the server, and the buffer over its memory that is handed
// out. The buffer keeps the memory mapped; the server's attachment goes with the segment.
struct XPixelReader::Segment {
  ::Display* display = nullptr;
  XImage* image = nullptr;
  XShmSegmentInfo info{};  // the image refers to it: the segment never moves
  bool attached = false;
  Visual* visual = nullptr;
  int depth = 0;
  std::shared_ptr<PixelBuffer> buffer;

  Segment() = default;
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;
  ~Segment() {
    if (attached) XShmDetach(display, &info);
    if (image != nullptr) {
      image->data = nullptr;  // the mapping goes with the last holder of the buffer
      XDestroyImage(image);
    }
  }

  bool fits(Visual* v, int d, int width, int height) const {
    return visual == v && depth == d && buffer->width() == width && buffer->height() == height;
  }
  bool unheld() const {
    if (buffer.use_count() != 1) return false;
    // The holder that let go last had finished reading the pixels the server may now overwrite.
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
  }

  // A new segment of width x height for the drawable's visual and depth; null when shared memory
  // cannot be had.
  static std::unique_ptr<Segment> make(::Display* display, Visual* visual, int depth, int width, int height) {
    auto segment = std::make_unique<Segment>();
    segment->display = display;
    segment->visual = visual;
    segment->depth = depth;
    XShmSegmentInfo& info = segment->info;
    segment->image = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &info,
                                     static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (segment->image == nullptr || segment->image->bits_per_pixel != 32) return nullptr;
    const std::size_t bytesPerRow = static_cast<std::size_t>(segment->image->bytes_per_line);
    info.shmid = shmget(IPC_PRIVATE, bytesPerRow * static_cast<std::size_t>(height), IPC_CREAT | 0600);
    if (info.shmid < 0) return nullptr;
    void* address = shmat(info.shmid, nullptr, 0);
    // Marked for removal at once: it goes when both sides have let go, even after a crash.
    shmctl(info.shmid, IPC_RMID, nullptr);
    if (address == reinterpret_cast<void*>(-1)) return nullptr;
    const std::shared_ptr<void> mapping(address, [](void* mapped) { shmdt(mapped); });
    info.shmaddr = segment->image->data = static_cast<char*>(address);
    info.readOnly = False;
    segment->buffer =
        PixelBuffer::over(width, height, bytesPerRow, static_cast<std::uint8_t*>(address), mapping);
    if (!segment->buffer) return nullptr;
    segment->attached = XShmAttach(display, &info) != 0;
    if (!segment->attached) return nullptr;
    return segment;
  }
};

XPixelReader::XPixelReader(::Display* display) : display_(display) {
  shm_ = XShmQueryExtension(display) != 0;
}

XPixelReader::~XPixelReader() {
  pool_.clear();
  part_.reset();
  XSync(display_, False);
}

XPixelReader::Segment* XPixelReader::freeSegment(Visual* visual, int depth, int width, int height) {
  for (const std::unique_ptr<Segment>& segment : pool_) {
    if (segment->fits(visual, depth, width, height) && segment->unheld()) return segment.get();
  }
  if (pool_.size() >= kPoolSize) {
    // Room for a new one: a segment of another size goes first, else the oldest. Its holders keep
    // their pixels.
    auto gone = pool_.begin();
    for (auto it = pool_.begin(); it != pool_.end(); ++it) {
      if (!(*it)->fits(visual, depth, width, height)) {
        gone = it;
        break;
      }
    }
    pool_.erase(gone);
  }
  std::unique_ptr<Segment> segment = Segment::make(display_, visual, depth, width, height);
  if (!segment) return nullptr;
  pool_.push_back(std::move(segment));
  return pool_.back().get();
}

std::shared_ptr<PixelBuffer> XPixelReader::read(Drawable drawable, Visual* visual, int depth, int x, int y,
                                                int width, int height, bool opaque) {
  if (width < 1 || height < 1) return nullptr;
  if (shm_) {
    if (Segment* segment = freeSegment(visual, depth, width, height)) {
      if (XShmGetImage(display_, drawable, segment->image, x, y, AllPlanes) == 0) return nullptr;
      std::shared_ptr<PixelBuffer> buffer = segment->buffer;
      if (opaque && depth != 32) makeOpaque(*buffer);
      return buffer;
    }
    // No shared memory to be had: ordinary requests from now on.
    shm_ = false;
  }
  return readPlain(drawable, depth, x, y, width, height);
}

bool XPixelReader::readPart(Drawable drawable, Visual* visual, int depth, int x, int y, int width, int height,
                            PixelBuffer& target) {
  if (width < 1 || height < 1 || x < 0 || y < 0 || x + width > target.width() || y + height > target.height())
    return false;
  std::shared_ptr<PixelBuffer> pixels;
  if (shm_) {
    if (!part_ || !part_->fits(visual, depth, width, height)) {
      part_.reset();
      part_ = Segment::make(display_, visual, depth, width, height);
    }
    if (part_ && XShmGetImage(display_, drawable, part_->image, x, y, AllPlanes) == 0) return false;
    if (part_) pixels = part_->buffer;
  }
  if (!pixels) pixels = readPlain(drawable, depth, x, y, width, height);
  if (!pixels) return false;
  const std::size_t rowBytes = 4 * static_cast<std::size_t>(width);
  for (int row = 0; row < height; ++row) {
    std::uint8_t* to = target.mutableBaseAddress() +
                       static_cast<std::size_t>(y + row) * target.bytesPerRow() +
                       4 * static_cast<std::size_t>(x);
    std::memcpy(to, pixels->baseAddress() + static_cast<std::size_t>(row) * pixels->bytesPerRow(), rowBytes);
    if (depth != 32) setOpaque(to, static_cast<std::size_t>(width));
  }
  return true;
}

std::shared_ptr<PixelBuffer> XPixelReader::readPlain(Drawable drawable, int depth, int x, int y, int width,
                                                     int height) {
  XImage* image = XGetImage(display_, drawable, x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (image == nullptr) return nullptr;
  std::shared_ptr<PixelBuffer> buffer;
  if (image->bits_per_pixel == 32)
    buffer = PixelBuffer::make(width, height, 4 * static_cast<std::size_t>(width));
  if (buffer) {
    for (int row = 0; row < height; ++row) {
      std::memcpy(
          buffer->mutableBaseAddress() + static_cast<std::size_t>(row) * buffer->bytesPerRow(),
          image->data + static_cast<std::size_t>(row) * static_cast<std::size_t>(image->bytes_per_line),
          4 * static_cast<std::size_t>(width));
    }
    if (depth != 32) makeOpaque(*buffer);
  }
  XDestroyImage(image);
  return buffer;
}

}  // namespace platform::desktop
