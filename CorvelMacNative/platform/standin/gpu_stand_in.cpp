/*
 * A GPU device that works on the CPU, on one thread of its own. Encoders record draws into passes
 * owned by a command buffer; commit() queues the buffer, and the device's thread runs its passes,
 * presents its drawables, logs its draws and calls its handlers, in that order. The device, its
 * buffers and its command buffers share one state object with a mutex and a condition variable,
 * through which tests hold work back, make calls fail and read counts. Textures hold their texel
 * memory through owning pointers, so it lives as long as they do.
 */
#include "CorvelMacNative/platform/standin/gpu_stand_in.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>
#include <regex>
#include <thread>

#include "CorvelMacNative/platform/api/gpu/gpu_cpu_objects.h"
#include "CorvelMacNative/platform/standin/scene.h"

namespace platform {

int gpuBytesPerPixel(GpuPixelFormat format) {
  switch (format) {
    case GpuPixelFormat::r8Unorm:
      return 1;
    case GpuPixelFormat::rg8Unorm:
      return 2;
    case GpuPixelFormat::bgra8Unorm:
      return 4;
  }
  // Reached only by a value outside the cases above. A new format needs its own case, or it is
  // sized as four bytes.
  return 4;
}

namespace gpu_cpu {

// Turns a region into a byte offset and a row length within the storage, or refuses it. With
// four-byte texels and bytesPerRow_ 400, a region at x 10, y 2 that is 5 texels wide gives offset
// 2 * 400 + 10 * 4 = 840 and rows of 20 bytes.
bool Texture::locate(const GpuRegion& region, int level, std::size_t outsideBytesPerRow, std::size_t& offset,
                     std::size_t& rowBytes) const {
  // The size is compared with the room left instead of being added to the origin, so a huge value
  // cannot overflow a sum: in a texture 100 wide, x 90 with width 20 fails because 20 > 10.
  if (level != 0 || region.x < 0 || region.y < 0 || region.width <= 0 || region.height <= 0 ||
      region.width > width_ - region.x || region.height > height_ - region.y) {
    return false;
  }
  const std::size_t texelBytes = std::size_t(gpuBytesPerPixel(format_));
  rowBytes = std::size_t(region.width) * texelBytes;
  offset = std::size_t(region.y) * bytesPerRow_ + std::size_t(region.x) * texelBytes;
  // The stride on the caller's side must hold a whole row, or consecutive rows would overlap
  // there.
  return outsideBytesPerRow >= rowBytes;
}

void Texture::replaceRegion(const GpuRegion& region, int level, const void* bytes,
                            std::size_t sourceBytesPerRow) {
  std::size_t offset = 0, rowBytes = 0;
  // A null pointer or a refused region leaves the texture unchanged, and nothing is reported to
  // the caller.
  if (!bytes || !locate(region, level, sourceBytesPerRow, offset, rowBytes)) return;
  const auto* source = static_cast<const std::uint8_t*>(bytes);
  // Rows are copied one at a time because the two sides may have different strides; the texture's
  // bytes between the end of one row and the start of the next are not touched.
  for (std::int64_t row = 0; row < region.height; ++row) {
    std::memcpy(storage_.get() + offset + std::size_t(row) * bytesPerRow_,
                source + std::size_t(row) * sourceBytesPerRow, rowBytes);
  }
}

void Texture::getBytes(void* bytes, std::size_t targetBytesPerRow, const GpuRegion& region, int level) const {
  std::size_t offset = 0, rowBytes = 0;
  // On refusal the caller's bytes stay as they were.
  if (!bytes || !locate(region, level, targetBytesPerRow, offset, rowBytes)) return;
  auto* target = static_cast<std::uint8_t*>(bytes);
  for (std::int64_t row = 0; row < region.height; ++row) {
    std::memcpy(target + std::size_t(row) * targetBytesPerRow,
                storage_.get() + offset + std::size_t(row) * bytesPerRow_, rowBytes);
  }
}

}  // namespace gpu_cpu

namespace {

using namespace gpu_cpu;

constexpr std::int64_t kMaxTextureSide = 16384;

// The side limit also bounds the byte counts worked out later: the largest four-byte texture takes
// 16384 * 16384 * 4 bytes, which is 1 GiB.
bool validTextureSize(const GpuTextureDescriptor& d) {
  return d.width >= 1 && d.height >= 1 && d.width <= kMaxTextureSide && d.height <= kMaxTextureSide &&
         d.mipmapLevelCount == 1;
}

}  // namespace

// What the device's thread and the command buffers share.
struct StandInGpuDevice::Shared {
  std::mutex mutex;
  // Serves the device's thread and the callers waiting for completion or idleness alike. They wait
  // for different things, so changes are announced with notify_all; waking just one could pick a
  // waiter with nothing to do.
  std::condition_variable changed;
  // Each format needs an entry here: lookups use operator[], which would insert 0 for a missing
  // one, and CpuBuffer::newTexture() takes remainders by the value.
  std::map<GpuPixelFormat, std::int64_t> alignment{
      {GpuPixelFormat::r8Unorm, 16}, {GpuPixelFormat::rg8Unorm, 16}, {GpuPixelFormat::bgra8Unorm, 16}};
  bool compileFails = false;
  bool refusesNoCopy = false;
  bool refusesOwnTextures = false;
  bool held = false;
  bool stopping = false;
  std::deque<std::function<void()>> committed;  // each runs one command buffer to completion
  // Work taken off `committed` but not yet finished. It is raised under the same lock as the
  // removal, so waitUntilIdle() never sees work that is in neither place.
  int running = 0;
  std::vector<DrawRecord> draws;
  Counts counts;
  std::thread thread;

  // Runs on the device's thread and takes command buffers one at a time in commit order. Once
  // stopping is set it keeps going until the queue is empty.
  void loop() {
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [&] { return stopping || (!held && !committed.empty()); });
      if (committed.empty() || held) return;  // stopping with nothing left to run
      std::function<void()> work = std::move(committed.front());
      committed.pop_front();
      ++running;
      // The lock is dropped for the work, which takes the mutex itself and calls handlers that may
      // use the device.
      lock.unlock();
      work();
      // Drops this reference to the command buffer before the work counts as finished, so the
      // device no longer keeps the buffer alive when waitUntilIdle() returns.
      work = nullptr;
      lock.lock();
      --running;
      // Raised after the buffer's own completed_ flag, so a caller back from waitUntilCompleted()
      // may still read the old count. waitUntilIdle() waits for `running` to fall, which happens
      // under the same lock as this.
      ++counts.completed;
      changed.notify_all();
    }
  }

  void enqueue(std::function<void()> work) {
    {
      std::lock_guard lock(mutex);
      committed.push_back(std::move(work));
      ++counts.committed;
    }
    changed.notify_all();
  }
};

namespace {

// A buffer over memory it did not allocate and does not copy: pointer_ addresses the memory and
// owner_ keeps it alive.
class CpuBuffer final : public GpuBuffer {
 public:
  CpuBuffer(void* pointer, std::size_t length, std::shared_ptr<const void> owner,
            std::shared_ptr<StandInGpuDevice::Shared> device)
      : pointer_(static_cast<std::uint8_t*>(pointer)),
        length_(length),
        owner_(std::move(owner)),
        device_(std::move(device)) {}

  std::size_t length() const override { return length_; }
  void* contents() const override { return pointer_; }

  std::shared_ptr<GpuTexture> newTexture(const GpuTextureDescriptor& d, std::size_t offset,
                                         std::size_t bytesPerRow) override {
    if (!validTextureSize(d)) return nullptr;
    std::int64_t alignment;
    {
      std::lock_guard lock(device_->mutex);
      alignment = device_->alignment[d.pixelFormat];
    }
    const std::size_t texelBytes = std::size_t(gpuBytesPerPixel(d.pixelFormat));
    const std::size_t rowBytes = std::size_t(d.width) * texelBytes;
    // The start and the stride must both be multiples of the alignment. With an alignment of 16, a
    // BGRA row of 101 texels takes 404 bytes and needs a stride of at least 416.
    if (offset % std::size_t(alignment) != 0 || bytesPerRow % std::size_t(alignment) != 0 ||
        bytesPerRow < rowBytes)
      return nullptr;
    // Rows are checked in 64-bit arithmetic against the buffer's end.
    const std::uint64_t end =
        std::uint64_t(offset) + std::uint64_t(bytesPerRow) * std::uint64_t(d.height - 1) + rowBytes;
    // The last row counts with its texels alone, not a full stride: 3 rows of 404 bytes at stride
    // 416 from offset 0 end at 2 * 416 + 404 = 1236.
    if (offset > length_ || end > length_) return nullptr;
    {
      std::lock_guard lock(device_->mutex);
      ++device_->counts.texturesOverBuffers;
    }
    // The texels keep the buffer's memory owner alive, not the buffer.
    std::shared_ptr<std::uint8_t> storage(owner_, pointer_ + offset);
    // The texture gets this buffer's address without owning the buffer. It tells which buffer the
    // texels came from and must not be followed once the buffer is gone.
    return std::make_shared<Texture>(d.pixelFormat, d.width, d.height, std::move(storage), bytesPerRow, this,
                                     offset);
  }

 private:
  std::uint8_t* const pointer_;
  const std::size_t length_;
  const std::shared_ptr<const void> owner_;
  const std::shared_ptr<StandInGpuDevice::Shared> device_;
};

class CpuLibrary final : public GpuLibrary {
 public:
  explicit CpuLibrary(std::vector<std::shared_ptr<Function>> functions) : functions_(std::move(functions)) {}
  std::shared_ptr<GpuFunction> newFunction(const std::string& name) override {
    for (const auto& f : functions_)
      if (f->name() == name) return f;
    return nullptr;
  }

 private:
  std::vector<std::shared_ptr<Function>> functions_;
};

// Keeps the current bindings in state_ and copies them whole into the pass at each draw, so
// changing a binding later does not alter a draw already recorded. The pass belongs to the command
// buffer and is destroyed once that has run, so an encoder must not draw after the commit.
class CpuEncoder final : public GpuRenderCommandEncoder {
 public:
  explicit CpuEncoder(Pass& pass) : pass_(pass) {}

  void setRenderPipelineState(std::shared_ptr<GpuRenderPipelineState> pipeline) override {
    // A pipeline of another class becomes null here, and drawPrimitives() then records nothing.
    state_.pipeline = std::dynamic_pointer_cast<Pipeline>(pipeline);
  }
  void setVertexBytes(const void* bytes, std::size_t length, int index) override {
    // Bytes for an index other than 0 are ignored. Those for 0 are copied, so the caller may reuse
    // its memory at once.
    if (index == 0) copy(state_.vertexBytes, bytes, length);
  }
  void setFragmentBytes(const void* bytes, std::size_t length, int index) override {
    if (index == 0) copy(state_.fragmentBytes, bytes, length);
  }
  void setFragmentTexture(std::shared_ptr<GpuTexture> texture, int index) override {
    if (index >= 0 && index < kMaxTextures)
      state_.textures[std::size_t(index)] = std::dynamic_pointer_cast<Texture>(texture);
  }
  void drawPrimitives(GpuPrimitiveType type, std::uint32_t vertexStart, std::uint32_t vertexCount) override {
    if (ended_ || !state_.pipeline) return;
    Draw draw = state_;
    draw.type = type;
    draw.vertexStart = vertexStart;
    draw.vertexCount = vertexCount;
    pass_.draws.push_back(std::move(draw));
  }
  void endEncoding() override { ended_ = true; }

 private:
  static void copy(std::vector<std::byte>& to, const void* bytes, std::size_t length) {
    const auto* b = static_cast<const std::byte*>(bytes);
    // Null bytes give an empty vector whatever the length says.
    to.assign(b, b + (bytes ? length : 0));
  }

  Pass& pass_;
  Draw state_;
  bool ended_ = false;
};

StandInGpuDevice::TextureInfo describeTexture(const Texture* t) {
  if (!t) return {};
  return {t, t->pixelFormat(), t->width(), t->height(), t->buffer(), t->offset(), t->bytesPerRow()};
}

class CpuCommandBuffer final : public GpuCommandBuffer,
                               public std::enable_shared_from_this<CpuCommandBuffer> {
 public:
  explicit CpuCommandBuffer(std::shared_ptr<StandInGpuDevice::Shared> device) : device_(std::move(device)) {}

  std::shared_ptr<GpuRenderCommandEncoder> renderCommandEncoder(const GpuRenderPassDescriptor& d) override {
    auto target = std::dynamic_pointer_cast<Texture>(d.colorTexture);
    if (committed_ || !target) return nullptr;
    // Each pass has its own allocation, so the reference an encoder holds stays valid when later
    // passes make the vector grow.
    passes_.push_back(std::make_unique<Pass>());
    Pass& pass = *passes_.back();
    pass.target = std::move(target);
    pass.loadAction = d.loadAction;
    pass.clearColor = d.clearColor;
    return std::make_shared<CpuEncoder>(pass);
  }
  void presentDrawable(std::shared_ptr<GpuDrawable> drawable) override {
    if (auto own = std::dynamic_pointer_cast<Drawable>(drawable)) presented_.push_back(std::move(own));
  }
  void addCompletedHandler(std::function<void()> handler) override {
    handlers_.push_back(std::move(handler));
  }

  void commit() override {
    if (committed_) return;
    committed_ = true;
    // The queued work owns the command buffer, so the caller may let go of it right after
    // commit().
    device_->enqueue([self = shared_from_this()] { self->run(); });
  }

  // Must follow commit(), and must not be called from one of this buffer's own handlers, because
  // completed_ is set after they return. While the device holds command buffers back, the wait
  // lasts until they are released.
  void waitUntilCompleted() override {
    std::unique_lock lock(device_->mutex);
    device_->changed.wait(lock, [&] { return completed_; });
  }

 private:
  // Runs on the device's thread and takes the device's mutex just to publish results. The draws
  // are published before the handlers are called, so a handler that reads draws() finds those of
  // its own buffer.
  void run() {
    std::vector<StandInGpuDevice::DrawRecord> records;
    for (const auto& pass : passes_) {
      runPass(*pass);
      for (const Draw& draw : pass->draws) {
        StandInGpuDevice::DrawRecord r;
        r.vertexFunction = draw.pipeline->vertex->name();
        r.fragmentFunction = draw.pipeline->fragment->name();
        r.vertexBytes = draw.vertexBytes;
        r.fragmentBytes = draw.fragmentBytes;
        // Textures are listed up to the last slot bound, with empty slots included, so that
        // positions match indices: bindings at 0 and 2 give three entries, the middle one empty.
        int used = 0;
        for (int i = 0; i < kMaxTextures; ++i)
          if (draw.textures[std::size_t(i)]) used = i + 1;
        for (int i = 0; i < used; ++i)
          r.textures.push_back(describeTexture(draw.textures[std::size_t(i)].get()));
        r.targetWidth = pass->target->width();
        r.targetHeight = pass->target->height();
        records.push_back(std::move(r));
      }
    }
    for (const auto& drawable : presented_) drawable->present();
    {
      std::lock_guard lock(device_->mutex);
      for (auto& r : records) device_->draws.push_back(std::move(r));
    }
    for (auto& handler : handlers_) handler();
    // Resources are let go before anyone learns that the buffer completed.
    passes_.clear();
    presented_.clear();
    // This also breaks the reference cycle made by a handler that captures its own command buffer.
    handlers_.clear();
    {
      std::lock_guard lock(device_->mutex);
      // Set under the mutex so that a waiter between its check and its sleep cannot miss the
      // notification.
      completed_ = true;
    }
    device_->changed.notify_all();
  }

  const std::shared_ptr<StandInGpuDevice::Shared> device_;
  std::vector<std::unique_ptr<Pass>> passes_;
  std::vector<std::shared_ptr<Drawable>> presented_;
  std::vector<std::function<void()>> handlers_;
  bool committed_ = false;
  bool completed_ = false;  // guarded by the device's mutex
};

class CpuCommandQueue final : public GpuCommandQueue {
 public:
  explicit CpuCommandQueue(std::shared_ptr<StandInGpuDevice::Shared> device) : device_(std::move(device)) {}
  std::shared_ptr<GpuCommandBuffer> commandBuffer() override {
    return std::make_shared<CpuCommandBuffer>(device_);
  }

 private:
  const std::shared_ptr<StandInGpuDevice::Shared> device_;
};

// Function declarations of the shading language: a `vertex` or `fragment` qualifier, a return
// type and the function's name before its parameter list.
std::vector<std::pair<std::string, bool>> declaredFunctions(const std::string& text) {
  // Group 1 is the qualifier and group 2 the name: "fragment float4 tint(" gives "tint" with
  // false. The return type may carry one pair of angle brackets; nested pairs do not match. The
  // expression is built once, on the first call.
  static const std::regex declaration(
      R"(\b(vertex|fragment)\s+[A-Za-z_][\w:]*(?:<[^>]*>)?\s+([A-Za-z_]\w*)\s*\()");
  std::vector<std::pair<std::string, bool>> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), declaration); it != std::sregex_iterator();
       ++it)
    found.emplace_back((*it)[2].str(), (*it)[1].str() == "vertex");
  return found;
}

// Brackets of every kind close in order: the little syntax a CPU device can check.
bool bracketsBalance(const std::string& text) {
  // A stack of the brackets still open: "([)]" fails at the ")", where the last one open is "[".
  // Brackets inside comments and string literals of the program text count as well.
  std::string open;
  for (char c : text) {
    if (c == '(' || c == '{' || c == '[') open.push_back(c);
    if (c == ')' || c == '}' || c == ']') {
      const char expected = c == ')' ? '(' : c == '}' ? '{' : '[';
      if (open.empty() || open.back() != expected) return false;
      open.pop_back();
    }
  }
  return open.empty();
}

}  // namespace

StandInGpuDevice::StandInGpuDevice() : shared_(std::make_shared<Shared>()) {
  // The thread owns the shared state too, so a device let go on that thread (by a completion
  // handler) leaves it intact until the loop has ended.
  shared_->thread = std::thread([shared = shared_] { shared->loop(); });
}

StandInGpuDevice::~StandInGpuDevice() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->held = false;  // whatever was committed still runs and completes
  }
  shared_->changed.notify_all();
  // A thread cannot join itself, so when the device is let go on its own thread the loop is left
  // to finish alone. Otherwise the destructor waits until everything committed has run.
  if (shared_->thread.get_id() == std::this_thread::get_id()) {
    shared_->thread.detach();
  } else {
    shared_->thread.join();
  }
}

std::int64_t StandInGpuDevice::minimumLinearTextureAlignment(GpuPixelFormat format) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->alignment[format];
}

std::shared_ptr<GpuCommandQueue> StandInGpuDevice::newCommandQueue() {
  return std::make_shared<CpuCommandQueue>(shared_);
}

std::shared_ptr<GpuLibrary> StandInGpuDevice::newLibrary(const GpuProgramSource& source, std::string& error) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->compileFails) {
      error = "compilation failed (made to fail)";
      return nullptr;
    }
  }
  if (source.text.empty() || !bracketsBalance(source.text)) {
    error = "compilation failed: the program text is empty or its brackets do not balance";
    return nullptr;
  }
  std::vector<std::shared_ptr<Function>> functions;
  for (const auto& [name, isVertex] : declaredFunctions(source.text)) {
    // A declared function without a C++ body cannot run here and is left out of the library.
    for (const GpuCpuFunction& cpu : source.cpuFunctions) {
      // The first body with the right name decides. If it is for the other kind of function, the
      // declaration is left out even when a later entry would fit.
      if (cpu.name != name) continue;
      if (isVertex && cpu.vertex) functions.push_back(std::make_shared<Function>(name, cpu.vertex, nullptr));
      if (!isVertex && cpu.fragment)
        functions.push_back(std::make_shared<Function>(name, nullptr, cpu.fragment, cpu.fragmentTexels));
      break;
    }
  }
  return std::make_shared<CpuLibrary>(std::move(functions));
}

std::shared_ptr<GpuRenderPipelineState> StandInGpuDevice::newRenderPipelineState(
    const GpuRenderPipelineDescriptor& descriptor, std::string& error) {
  auto vertex = std::dynamic_pointer_cast<Function>(descriptor.vertexFunction);
  auto fragment = std::dynamic_pointer_cast<Function>(descriptor.fragmentFunction);
  // Checking the body as well as the object refuses a function of the wrong kind: one made from a
  // fragment declaration has no vertex body.
  if (!vertex || !vertex->vertex || !fragment || !fragment->fragment) {
    error = "a pipeline needs a vertex function and a fragment function";
    return nullptr;
  }
  if (descriptor.colorAttachment0 != GpuPixelFormat::bgra8Unorm) {
    error = "this device renders only into BGRA8Unorm targets";
    return nullptr;
  }
  return std::make_shared<Pipeline>(std::move(vertex), std::move(fragment));
}

std::shared_ptr<GpuBuffer> StandInGpuDevice::newBufferNoCopy(void* pointer, std::size_t length,
                                                             std::shared_ptr<const void> owner) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->refusesNoCopy || !pointer || length == 0) return nullptr;
  ++shared_->counts.buffers;
  return std::make_shared<CpuBuffer>(pointer, length, std::move(owner), shared_);
}

std::shared_ptr<GpuTexture> StandInGpuDevice::newTexture(const GpuTextureDescriptor& d) {
  if (!validTextureSize(d)) return nullptr;
  const std::size_t bytesPerRow = std::size_t(d.width) * std::size_t(gpuBytesPerPixel(d.pixelFormat));
  std::shared_ptr<std::vector<std::uint8_t>> block;
  // The zero-filled block is allocated before the lock is taken, so a large texture does not hold
  // up the device's thread. Running out of memory gives null, like the other refusals.
  try {
    block = std::make_shared<std::vector<std::uint8_t>>(bytesPerRow * std::size_t(d.height));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->refusesOwnTextures) return nullptr;
    ++shared_->counts.ownTextures;
  }
  // Points at the first texel byte while owning the whole vector, so the block lives until the
  // last copy of this pointer is gone.
  std::shared_ptr<std::uint8_t> storage(block, block->data());
  return std::make_shared<Texture>(d.pixelFormat, d.width, d.height, std::move(storage), bytesPerRow);
}

void StandInGpuDevice::setMinimumLinearTextureAlignment(GpuPixelFormat format, std::int64_t bytes) {
  std::lock_guard lock(shared_->mutex);
  // Kept at 1 or more because the value is used as a divisor.
  shared_->alignment[format] = std::max<std::int64_t>(bytes, 1);
}

void StandInGpuDevice::setCompileFails(bool fails) {
  std::lock_guard lock(shared_->mutex);
  shared_->compileFails = fails;
}

void StandInGpuDevice::setRefusesNoCopyBuffers(bool refuses) {
  std::lock_guard lock(shared_->mutex);
  shared_->refusesNoCopy = refuses;
}

void StandInGpuDevice::setRefusesOwnTextures(bool refuses) {
  std::lock_guard lock(shared_->mutex);
  shared_->refusesOwnTextures = refuses;
}

void StandInGpuDevice::holdCommandBuffers() {
  std::lock_guard lock(shared_->mutex);
  // A command buffer already running goes on to its end; those not yet started stay queued.
  shared_->held = true;
}

void StandInGpuDevice::releaseCommandBuffers() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->held = false;
  }
  shared_->changed.notify_all();
}

void StandInGpuDevice::waitUntilIdle() {
  std::unique_lock lock(shared_->mutex);
  // With work queued while buffers are held, this returns only after releaseCommandBuffers() or
  // the like is called on another thread.
  shared_->changed.wait(lock, [&] { return shared_->committed.empty() && shared_->running == 0; });
}

StandInGpuDevice::TextureInfo StandInGpuDevice::describe(const GpuTexture& texture) {
  // Casting the pointer and not the reference gives null for a texture of another class, and so an
  // empty description instead of an exception.
  return describeTexture(dynamic_cast<const Texture*>(&texture));
}

std::vector<StandInGpuDevice::DrawRecord> StandInGpuDevice::draws() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->draws;
}

StandInGpuDevice::Counts StandInGpuDevice::counts() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->counts;
}

StandInGpu::StandInGpu() {
  bool withDevice = true;
  const nlohmann::json& document = activeScene().document;
  // A scene without a "gpu" object gets a device. Setting "device" to false there leaves device_
  // null, and defaultDevice() then returns null.
  if (const auto gpu = document.find("gpu"); gpu != document.end() && gpu->is_object())
    withDevice = sceneBool(*gpu, "device", true, "gpu");
  if (withDevice) device_ = std::make_shared<StandInGpuDevice>();
}

StandInGpu::StandInGpu(bool withDevice) {
  if (withDevice) device_ = std::make_shared<StandInGpuDevice>();
}

std::shared_ptr<GpuDevice> StandInGpu::defaultDevice() { return device_; }

// A layer is made even when there is no device; it gives no drawable until its own device is set.
std::shared_ptr<GpuLayer> StandInGpu::makeLayer() { return std::make_shared<StandInGpuLayer>(); }

}  // namespace platform
