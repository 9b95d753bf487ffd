/*
 * Runs the platform's GPU interface on OpenGL 3.3 core through a dedicated thread that owns the
 * EGL context, with StandInGpu in its place when no acceptable context can be made. Encoders only
 * record draws into a command buffer's passes on the caller's thread. Committing posts the buffer
 * to the GL thread, which draws the passes in order, waits for the GPU, presents the drawables,
 * calls the handlers and then marks the buffer completed. Work whose result the caller needs goes
 * through a blocking run(), while deletions are posted and not waited for. Presenting reads the
 * target texture back into a bitmap, which the layer then hands out under its lock.
 */
#include "CorvelMacNative/platform/desktop/gl_gpu.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "CorvelMacNative/platform/api/drawing/bitmap.h"
#include "CorvelMacNative/platform/api/runloop/serial_queue.h"
#include "CorvelMacNative/platform/standin/gpu_stand_in.h"

namespace platform::desktop {

namespace {

// Bounds the texture slots of a Draw and the units bound before it; the shader's samplers are
// found by the names texture0 to texture7.
constexpr int kMaxTextures = 8;
// Offsets and row strides of textures over a buffer.
constexpr std::int64_t kLinearAlignment = 16;

// The thread that owns the context: every GL call runs there, in the order handed in.
class GlThread {
 public:
  // Nothing, with the reason, when no context can be made or it will not do.
  static std::shared_ptr<GlThread> start(const GlChoice& choice, std::string& why) {
    // The core is shared with the thread's lambda, so it outlives this object when the destructor
    // has to detach the thread.
    auto core = std::make_shared<Core>();
    std::promise<std::string> made;
    auto result = made.get_future();
    std::shared_ptr<GlThread> thread(new GlThread(core));
    thread->thread_ =
        std::thread([core, choice, made = std::move(made)]() mutable { core->main(choice, made); });
    // Blocks until main() has made the context or given up, so the renderer name and vertex array
    // are set before a caller can read them. An empty string means success. On failure main()
    // returns by itself and the GlThread destructor joins it.
    why = result.get();
    if (!why.empty()) return nullptr;
    return thread;
  }

  ~GlThread() {
    {
      // The flag is set under the mutex so that the thread cannot test its wait condition, miss
      // the change and then sleep through the wake-up.
      std::lock_guard lock(core_->mutex);
      core_->ending = true;
    }
    core_->wake.notify_all();
    // The last owner may let go on the thread itself (a completion handler dropping the device):
    // the thread then ends on its own once its queue is done.
    if (std::this_thread::get_id() == thread_.get_id()) {
      // A thread cannot join itself. The running lambda still holds the core, so the loop can
      // finish its queue after this object is gone.
      thread_.detach();
    } else if (thread_.joinable()) {
      thread_.join();
    }
  }

  // Runs `task` on the thread and waits for it (at once when already there).
  void run(const std::function<void()>& task) {
    // Queuing here would deadlock, as the task would wait behind the one that is running. Run
    // directly, it goes ahead of tasks already in the queue.
    if (std::this_thread::get_id() == thread_.get_id()) return task();
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    bool done = false;
    // Capturing by reference holds because this call does not return before the task is done. The
    // notification is sent with doneMutex held, so the waiter cannot wake and destroy the signal
    // while it is still in use.
    post([&] {
      task();
      std::lock_guard lock(doneMutex);
      done = true;
      doneSignal.notify_all();
    });
    std::unique_lock lock(doneMutex);
    doneSignal.wait(lock, [&] { return done; });
  }

  void post(std::function<void()> task) {
    {
      // The lock covers only the push, so tasks may themselves post more work.
      std::lock_guard lock(core_->mutex);
      core_->tasks.push_back(std::move(task));
    }
    core_->wake.notify_all();
  }

  // Set before start() returns, read only afterwards.
  const std::string& renderer() const { return core_->renderer; }
  // The vertex array every draw binds (a core context draws with one bound, attributes or not).
  GLuint vertexArray() const { return core_->vertexArray; }

 private:
  // What the thread uses, kept alive by the thread itself as long as it runs.
  struct Core {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool ending = false;
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    GLuint vertexArray = 0;
    std::string renderer;

    // The thread's whole life: make the context, report through `made`, run tasks in order,
    // destroy the context. A failed start cleans up before it reports.
    void main(const GlChoice& choice, std::promise<std::string>& made) {
      setCurrentThreadName("gl-device");
      const std::string why = makeContext(choice);
      if (!why.empty()) {
        destroyContext();
        made.set_value(why);
        return;
      }
      made.set_value({});
      for (;;) {
        std::function<void()> task;
        {
          std::unique_lock lock(mutex);
          wake.wait(lock, [this] { return ending || !tasks.empty(); });
          // With tasks left the loop goes on even when ending, so the queue is drained first:
          // three tasks waiting when `ending` is set all run, and the next turn finds the queue
          // empty and leaves. Deletions posted by textures and pipelines rely on this.
          if (tasks.empty()) break;
          task = std::move(tasks.front());
          tasks.pop_front();
        }
        // Run without the mutex, since a task may call post(), which takes it.
        task();
      }
      destroyContext();
    }

    // Returns an empty string on success and otherwise the reason. A failure may leave the display
    // or the context set; destroyContext() copes with each of these states.
    std::string makeContext(const GlChoice& choice) {
      // Surfaceless where the driver offers it: the device never draws into a window of its own.
      if (epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_MESA_platform_surfaceless")) {
        display = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
      }
      if (display == EGL_NO_DISPLAY) display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
      if (display == EGL_NO_DISPLAY) return "no EGL display";
      if (!eglInitialize(display, nullptr, nullptr)) {
        // Reset so that destroyContext() does not treat the display as started.
        display = EGL_NO_DISPLAY;
        return "EGL does not start";
      }
      // The context is made current below without any surface, which EGL permits only with this
      // extension.
      if (!epoxy_has_egl_extension(display, "EGL_KHR_surfaceless_context")) return "no surfaceless contexts";
      if (!eglBindAPI(EGL_OPENGL_API)) return "no desktop OpenGL";
      // A null config is what the no-config extension expects; without that extension a config
      // that can render desktop OpenGL has to be chosen.
      EGLConfig config = nullptr;
      if (!epoxy_has_egl_extension(display, "EGL_KHR_no_config_context")) {
        const EGLint wanted[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
        EGLint count = 0;
        if (!eglChooseConfig(display, wanted, &config, 1, &count) || count < 1)
          return "no OpenGL configuration";
      }
      const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION,
                                   3,
                                   EGL_CONTEXT_MINOR_VERSION,
                                   3,
                                   EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                   EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                   EGL_NONE};
      context = eglCreateContext(display, config, EGL_NO_CONTEXT, attributes);
      if (context == EGL_NO_CONTEXT) return "no OpenGL 3.3 core context";
      if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
        return "the context cannot be made current";
      }
      // glGetString may return null, from which a std::string must not be built.
      const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
      renderer = name ? name : "";
      if (!choice.allowSoftwareRenderer && softwareRenderer(renderer)) {
        return "the OpenGL renderer is software (" + renderer + ")";
      }
      // Clip space +y at the top and the first row in memory at the top, as the programs expect.
      if (epoxy_gl_version() < 45 && !epoxy_has_gl_extension("GL_ARB_clip_control")) return "no clip control";
      glClipControl(GL_UPPER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
      // GL's default alignment is 4, so a row of 3 one-byte texels would be taken to fill 4 bytes.
      // With 1, rows are exactly as long as transferRows() states.
      glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
      glPixelStorei(GL_PACK_ALIGNMENT, 1);
      glGenVertexArrays(1, &vertexArray);
      glDisable(GL_DITHER);
      return {};
    }

    // Takes any state makeContext() can leave. The vertex array goes first because deleting it
    // needs the context current, and the context is released before it is destroyed.
    void destroyContext() {
      if (context != EGL_NO_CONTEXT) {
        if (vertexArray != 0) glDeleteVertexArrays(1, &vertexArray);
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglDestroyContext(display, context);
      }
      if (display != EGL_NO_DISPLAY) eglReleaseThread();
    }
  };

  // Matches parts of the lower-cased name, so "llvmpipe (...)" counts whatever its case or suffix.
  // The unsigned char parameter keeps std::tolower defined for bytes above 127.
  static bool softwareRenderer(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* software : {"llvmpipe", "softpipe", "swrast", "software", "lavapipe", "swiftshader"}) {
      if (name.find(software) != std::string::npos) return true;
    }
    return false;
  }

  explicit GlThread(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  const std::shared_ptr<Core> core_;
  std::thread thread_;
};

// How GL stores a texel and how its bytes lie in memory, for use with GL_UNSIGNED_BYTE.
struct GlFormat {
  GLint internal;
  GLenum format;
};
GlFormat glFormat(GpuPixelFormat format) {
  switch (format) {
    case GpuPixelFormat::r8Unorm:
      return {GL_R8, GL_RED};
    case GpuPixelFormat::rg8Unorm:
      return {GL_RG8, GL_RG};
    case GpuPixelFormat::bgra8Unorm:
      break;
  }
  // The texture stores RGBA while the memory holds blue first; GL reorders the channels on upload
  // and on read, so callers see BGRA bytes both ways.
  return {GL_RGBA8, GL_BGRA};
}

// Copies rows between memory and GL with a row stride that need not be whole texels.
void transferRows(
    const GpuRegion& region, std::size_t bytesPerRow, int bytesPerPixel,
    const std::function<void(std::int64_t firstRow, std::int64_t rows, std::size_t offset)>& each) {
  // GL takes the row length in whole texels. A stride of 416 bytes at 4 bytes per texel gives 104,
  // and one call moves all rows. A stride of 10 at 4 bytes does not divide, so each row is moved
  // alone, row 2 starting at byte 20. Both directions are set because the helper does not know
  // whether `each` uploads or reads.
  if (bytesPerRow % std::size_t(bytesPerPixel) == 0) {
    glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(bytesPerRow / std::size_t(bytesPerPixel)));
    glPixelStorei(GL_PACK_ROW_LENGTH, GLint(bytesPerRow / std::size_t(bytesPerPixel)));
    each(0, region.height, 0);
  } else {
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    for (std::int64_t row = 0; row < region.height; ++row) each(row, 1, std::size_t(row) * bytesPerRow);
  }
  // The row length is context-wide state; left set, it would skew the next transfer that does not
  // set its own.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
}

class GlBuffer;

// A GL texture: with storage of its own, or over a buffer's bytes (uploaded before each command
// buffer that draws with it runs).
class GlTexture final : public GpuTexture {
 public:
  GlTexture(std::shared_ptr<GlThread> thread, const GpuTextureDescriptor& descriptor,
            std::shared_ptr<GlBuffer> buffer = nullptr, std::size_t offset = 0, std::size_t bytesPerRow = 0)
      : thread_(std::move(thread)),
        format_(descriptor.pixelFormat),
        width_(descriptor.width),
        height_(descriptor.height),
        buffer_(std::move(buffer)),
        offset_(offset),
        bufferBytesPerRow_(bytesPerRow) {
    // Waits for the GL thread, so the texture's name is valid as soon as the constructor returns.
    thread_->run([this] {
      const GlFormat format = glFormat(format_);
      glGenTextures(1, &name_);
      glBindTexture(GL_TEXTURE_2D, name_);
      // A null pointer allocates storage without filling it: the contents are undefined until an
      // upload, a clear or a draw.
      glTexImage2D(GL_TEXTURE_2D, 0, format.internal, GLsizei(width_), GLsizei(height_), 0, format.format,
                   GL_UNSIGNED_BYTE, nullptr);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
      // There is just one level, the same one that inside() accepts.
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    });
  }
  ~GlTexture() override {
    // The names are copied because the object is gone when the task runs. Posting lets the last
    // reference drop on any thread without a wait, and the deletion comes after work queued
    // earlier. It runs even if this texture held the last reference to the thread, which drains
    // its queue before ending.
    thread_->post([name = name_, framebuffer = framebuffer_] {
      glDeleteTextures(1, &name);
      if (framebuffer != 0) glDeleteFramebuffers(1, &framebuffer);
    });
  }

  GpuPixelFormat pixelFormat() const override { return format_; }
  std::int64_t width() const override { return width_; }
  std::int64_t height() const override { return height_; }

  void replaceRegion(const GpuRegion& region, int level, const void* bytes, std::size_t bytesPerRow) override;
  void getBytes(void* bytes, std::size_t bytesPerRow, const GpuRegion& region, int level) const override;

  // On the GL thread: the texture, its buffer's bytes uploaded first.
  GLuint bind();
  // On the GL thread: a framebuffer drawing into the texture.
  GLuint framebuffer() {
    // Made on first use, since a texture that is only sampled needs no framebuffer. Callers bind
    // the returned name themselves: only the first call leaves it bound.
    if (framebuffer_ == 0) {
      glGenFramebuffers(1, &framebuffer_);
      glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
      glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, name_, 0);
    }
    return framebuffer_;
  }
  // On the GL thread: reads `region` into `bytes`.
  void read(void* bytes, std::size_t bytesPerRow, const GpuRegion& region) {
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer());
    const GlFormat format = glFormat(format_);
    // The region is taken as valid: getBytes() checks it first, and a drawable passes the full
    // texture.
    transferRows(region, bytesPerRow, gpuBytesPerPixel(format_),
                 [&](std::int64_t first, std::int64_t rows, std::size_t offset) {
                   glReadPixels(GLint(region.x), GLint(region.y + first), GLsizei(region.width),
                                GLsizei(rows), format.format, GL_UNSIGNED_BYTE,
                                static_cast<std::uint8_t*>(bytes) + offset);
                 });
  }

 private:
  bool inside(const GpuRegion& region, int level) const {
    // Empty regions are refused along with those that stick out. In a texture 100 wide, x 90 with
    // width 10 ends at 100 and passes; width 11 does not.
    return level == 0 && region.x >= 0 && region.y >= 0 && region.width > 0 && region.height > 0 &&
           region.x + region.width <= width_ && region.y + region.height <= height_;
  }
  std::uint8_t* bufferTexel(std::int64_t x, std::int64_t y) const;

  const std::shared_ptr<GlThread> thread_;
  const GpuPixelFormat format_;
  const std::int64_t width_;
  const std::int64_t height_;
  // Null when the texture has storage of its own; otherwise this reference keeps the buffer alive
  // as long as the texture.
  const std::shared_ptr<GlBuffer> buffer_;
  const std::size_t offset_;
  const std::size_t bufferBytesPerRow_;
  GLuint name_ = 0;
  GLuint framebuffer_ = 0;
};

// Memory of the caller's wrapped without a copy. `owner_` is held for as long as the buffer lives,
// and textures over the buffer hold the buffer in turn.
class GlBuffer final : public GpuBuffer, public std::enable_shared_from_this<GlBuffer> {
 public:
  GlBuffer(std::shared_ptr<GlThread> thread, void* pointer, std::size_t length,
           std::shared_ptr<const void> owner)
      : thread_(std::move(thread)), pointer_(pointer), length_(length), owner_(std::move(owner)) {}

  std::size_t length() const override { return length_; }
  void* contents() const override { return pointer_; }

  std::shared_ptr<GpuTexture> newTexture(const GpuTextureDescriptor& descriptor, std::size_t offset,
                                         std::size_t bytesPerRow) override {
    const std::int64_t rowBytes = descriptor.width * gpuBytesPerPixel(descriptor.pixelFormat);
    // The stride must be a multiple of 16 and hold a full row. A BGRA row 100 wide is 400 bytes
    // and may use a stride of 400; one 101 wide is 404 bytes and needs at least 416.
    if (descriptor.width < 1 || descriptor.height < 1 || offset % kLinearAlignment != 0 ||
        bytesPerRow % kLinearAlignment != 0 || std::int64_t(bytesPerRow) < rowBytes) {
      return nullptr;
    }
    // The last row needs only its texels, not a full stride. For 101 by 10 BGRA at stride 416 and
    // offset 0 the end is 9 * 416 + 404 = 4148, so a buffer of 4148 bytes is enough.
    const std::uint64_t end =
        std::uint64_t(offset) + std::uint64_t(descriptor.height - 1) * bytesPerRow + std::uint64_t(rowBytes);
    if (end > length_) return nullptr;
    // shared_from_this() requires the buffer to be held by a shared_ptr, as newBufferNoCopy()
    // makes it.
    return std::make_shared<GlTexture>(thread_, descriptor, shared_from_this(), offset, bytesPerRow);
  }

 private:
  const std::shared_ptr<GlThread> thread_;
  void* const pointer_;
  const std::size_t length_;
  const std::shared_ptr<const void> owner_;
};

std::uint8_t* GlTexture::bufferTexel(std::int64_t x, std::int64_t y) const {
  // Valid only for a texture over a buffer. newTexture() has checked that each texel inside the
  // texture also lies inside the buffer.
  return static_cast<std::uint8_t*>(buffer_->contents()) + offset_ + std::size_t(y) * bufferBytesPerRow_ +
         std::size_t(x) * std::size_t(gpuBytesPerPixel(format_));
}

void GlTexture::replaceRegion(const GpuRegion& region, int level, const void* bytes,
                              std::size_t bytesPerRow) {
  if (!inside(region, level)) return;
  // For a texture over a buffer the memory is the source: the bytes are written on the calling
  // thread, and bind() uploads them when a draw runs. Such a draw sees the memory as it is at that
  // time, not as it was at commit.
  if (buffer_) {
    const std::size_t rowBytes = std::size_t(region.width) * std::size_t(gpuBytesPerPixel(format_));
    for (std::int64_t row = 0; row < region.height; ++row) {
      std::memcpy(bufferTexel(region.x, region.y + row),
                  static_cast<const std::uint8_t*>(bytes) + std::size_t(row) * bytesPerRow, rowBytes);
    }
    return;
  }
  // The wait means `bytes` need only stay valid for the duration of this call.
  thread_->run([&] {
    glBindTexture(GL_TEXTURE_2D, name_);
    const GlFormat format = glFormat(format_);
    transferRows(region, bytesPerRow, gpuBytesPerPixel(format_),
                 [&](std::int64_t first, std::int64_t rows, std::size_t offset) {
                   glTexSubImage2D(GL_TEXTURE_2D, 0, GLint(region.x), GLint(region.y + first),
                                   GLsizei(region.width), GLsizei(rows), format.format, GL_UNSIGNED_BYTE,
                                   static_cast<const std::uint8_t*>(bytes) + offset);
                 });
  });
}

void GlTexture::getBytes(void* bytes, std::size_t bytesPerRow, const GpuRegion& region, int level) const {
  // A region not wholly inside the texture, or a level other than 0, leaves the caller's bytes
  // untouched.
  if (!inside(region, level)) return;
  if (buffer_) {
    const std::size_t rowBytes = std::size_t(region.width) * std::size_t(gpuBytesPerPixel(format_));
    for (std::int64_t row = 0; row < region.height; ++row) {
      std::memcpy(static_cast<std::uint8_t*>(bytes) + std::size_t(row) * bytesPerRow,
                  bufferTexel(region.x, region.y + row), rowBytes);
    }
    return;
  }
  // Called from another thread, the read queues behind command buffers already committed and so
  // sees what they drew. The cast is needed because reading may create the framebuffer on first
  // use.
  thread_->run([&] { const_cast<GlTexture*>(this)->read(bytes, bytesPerRow, region); });
}

GLuint GlTexture::bind() {
  glBindTexture(GL_TEXTURE_2D, name_);
  // The whole picture is uploaded on each call, as the memory may have changed without GL knowing.
  // The texture goes to whichever unit is active, so the caller selects the unit first.
  if (buffer_) {
    const GlFormat format = glFormat(format_);
    transferRows({0, 0, width_, height_}, bufferBytesPerRow_, gpuBytesPerPixel(format_),
                 [&](std::int64_t first, std::int64_t rows, std::size_t offset) {
                   glTexSubImage2D(GL_TEXTURE_2D, 0, 0, GLint(first), GLsizei(width_), GLsizei(rows),
                                   format.format, GL_UNSIGNED_BYTE, bufferTexel(0, 0) + offset);
                 });
  }
  return name_;
}

// Keeps the source text and not a compiled shader, because a pipeline compiles it again for each
// specialisation.
class GlFunction final : public GpuFunction {
 public:
  GlFunction(GpuGlslFunction glsl, GLenum stage) : glsl(std::move(glsl)), stage(stage) {}
  const std::string& name() const override { return glsl.name; }
  const GpuGlslFunction glsl;
  const GLenum stage;
};

// Compiles one stage; 0 with the log in `error` when it does not compile.
GLuint compileShader(GLenum stage, const std::string& lines, const std::string& source, std::string& error) {
  // GLSL wants the version line first, so the source must not bring its own. The specialisation
  // lines stand before the source so that the source can use what they define.
  const std::string text = "#version 330 core\n" + lines + source;
  const char* parts[] = {text.c_str()};
  const GLuint shader = glCreateShader(stage);
  glShaderSource(shader, 1, parts, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok == GL_TRUE) return shader;
  GLint length = 0;
  glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
  // The reported length may be 0, so at least one byte is kept. It counts the terminating zero,
  // which the c_str() assignment below leaves out of the message.
  std::string log(std::size_t(std::max(length, 1)), '\0');
  glGetShaderInfoLog(shader, GLsizei(log.size()), nullptr, log.data());
  error = log.c_str();
  glDeleteShader(shader);
  return 0;
}

// Links a program of the two stages with its bindings set; 0 with the log in `error` when it
// does not link.
GLuint linkProgram(const GlFunction& vertex, const GlFunction& fragment, const std::string& lines,
                   std::string& error) {
  // Only the fragment stage receives the specialisation lines; the vertex source is compiled as it
  // stands.
  const GLuint vertexShader = compileShader(GL_VERTEX_SHADER, {}, vertex.glsl.source, error);
  if (vertexShader == 0) return 0;
  const GLuint fragmentShader = compileShader(GL_FRAGMENT_SHADER, lines, fragment.glsl.source, error);
  if (fragmentShader == 0) {
    glDeleteShader(vertexShader);
    return 0;
  }
  const GLuint program = glCreateProgram();
  glAttachShader(program, vertexShader);
  glAttachShader(program, fragmentShader);
  glLinkProgram(program);
  // Attached shaders are only marked here; GL frees them when the program goes.
  glDeleteShader(vertexShader);
  glDeleteShader(fragmentShader);
  GLint ok = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok != GL_TRUE) {
    GLint length = 0;
    glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
    std::string log(std::size_t(std::max(length, 1)), '\0');
    glGetProgramInfoLog(program, GLsizei(log.size()), nullptr, log.data());
    error = log.c_str();
    glDeleteProgram(program);
    return 0;
  }
  // glUniform1i below writes to the program in use, so it has to be this one.
  glUseProgram(program);
  const char* blocks[] = {"VertexBytes", "FragmentBytes"};
  for (GLuint binding = 0; binding < 2; ++binding) {
    // GLSL 3.30 has no binding numbers of its own, so blocks are matched by name: VertexBytes to 0
    // and FragmentBytes to 1, the numbers runPasses() fills. A block the program lacks or does not
    // use has no index and is skipped.
    const GLuint index = glGetUniformBlockIndex(program, blocks[binding]);
    if (index != GL_INVALID_INDEX) glUniformBlockBinding(program, index, binding);
  }
  for (int unit = 0; unit < kMaxTextures; ++unit) {
    // Sampler "texture3" reads unit 3, the slot that setFragmentTexture() fills with index 3.
    // Unused samplers have location -1.
    const GLint location = glGetUniformLocation(program, ("texture" + std::to_string(unit)).c_str());
    if (location >= 0) glUniform1i(location, unit);
  }
  return program;
}

class GlLibrary final : public GpuLibrary {
 public:
  explicit GlLibrary(std::vector<std::shared_ptr<GlFunction>> functions) : functions_(std::move(functions)) {}
  std::shared_ptr<GpuFunction> newFunction(const std::string& name) override {
    // The first function with the name wins; an unknown name gives null.
    for (const auto& function : functions_) {
      if (function->name() == name) return function;
    }
    return nullptr;
  }

 private:
  std::vector<std::shared_ptr<GlFunction>> functions_;
};

// A pipeline: one linked program for each text its fragment function's specialisation gives.
class GlPipeline final : public GpuRenderPipelineState {
 public:
  GlPipeline(std::shared_ptr<GlThread> thread, std::shared_ptr<GlFunction> vertex,
             std::shared_ptr<GlFunction> fragment)
      : thread_(std::move(thread)), vertex_(std::move(vertex)), fragment_(std::move(fragment)) {}
  ~GlPipeline() override {
    // The map is moved into the task because the pipeline is gone when it runs. Entries of 0 do no
    // harm, as glDeleteProgram ignores 0.
    thread_->post([programs = std::move(programs_)] {
      for (const auto& [lines, program] : programs) glDeleteProgram(program);
    });
  }

  // On the GL thread: the program for a draw with these fragment bytes (0 when it fails to link).
  GLuint program(GpuBytes fragmentBytes, std::string& error) {
    // The generated text is the key, not the bytes: two draws with different bytes but the same
    // text share one program. A function without a specialiser always has the empty key.
    const std::string lines = fragment_->glsl.specialise ? fragment_->glsl.specialise(fragmentBytes) : "";
    const auto found = programs_.find(lines);
    if (found != programs_.end()) return found->second;
    const GLuint program = linkProgram(*vertex_, *fragment_, lines, error);
    // A failed link is stored as 0 too, so the same text is not compiled again at each draw.
    programs_.emplace(lines, program);
    return program;
  }

 private:
  const std::shared_ptr<GlThread> thread_;
  const std::shared_ptr<GlFunction> vertex_;
  const std::shared_ptr<GlFunction> fragment_;
  std::map<std::string, GLuint> programs_;  // GL thread
};

// A full snapshot of one draw. Its references keep the pipeline and textures alive until the GL
// thread has run it, even if the caller drops them after recording.
struct Draw {
  std::shared_ptr<GlPipeline> pipeline;
  std::vector<std::byte> vertexBytes;
  std::vector<std::byte> fragmentBytes;
  std::array<std::shared_ptr<GlTexture>, kMaxTextures> textures;
  GpuPrimitiveType type = GpuPrimitiveType::triangleStrip;
  std::uint32_t vertexStart = 0;
  std::uint32_t vertexCount = 0;
};

struct Pass {
  std::shared_ptr<GlTexture> target;
  GpuLoadAction loadAction = GpuLoadAction::dontCare;
  std::array<double, 4> clearColor{0, 0, 0, 1};
  std::vector<Draw> draws;
};

// A drawable of a GL layer: presenting it makes its picture the layer's.
class GlDrawable : public GpuDrawable {
 public:
  // On the GL thread, once the command buffer's work is done.
  virtual void present() = 0;
};

// Records without calling GL. Draws go straight into the command buffer's pass, so the encoder
// depends on that buffer staying alive.
class GlEncoder final : public GpuRenderCommandEncoder {
 public:
  explicit GlEncoder(Pass& pass) : pass_(pass) {}

  void setRenderPipelineState(std::shared_ptr<GpuRenderPipelineState> pipeline) override {
    // A pipeline of another kind becomes null here, and the draws that follow are ignored until a
    // usable one is set.
    current_.pipeline = std::dynamic_pointer_cast<GlPipeline>(std::move(pipeline));
  }
  void setVertexBytes(const void* bytes, std::size_t length, int index) override {
    // Each stage has one block of bytes, at index 0; other indexes are ignored. The bytes are
    // copied, so the caller's memory is free again on return.
    if (index == 0)
      current_.vertexBytes.assign(static_cast<const std::byte*>(bytes),
                                  static_cast<const std::byte*>(bytes) + length);
  }
  void setFragmentBytes(const void* bytes, std::size_t length, int index) override {
    if (index == 0)
      current_.fragmentBytes.assign(static_cast<const std::byte*>(bytes),
                                    static_cast<const std::byte*>(bytes) + length);
  }
  void setFragmentTexture(std::shared_ptr<GpuTexture> texture, int index) override {
    if (index >= 0 && index < kMaxTextures) {
      // A null texture, or one that is not a GlTexture, empties the slot.
      current_.textures[std::size_t(index)] = std::dynamic_pointer_cast<GlTexture>(std::move(texture));
    }
  }
  void drawPrimitives(GpuPrimitiveType type, std::uint32_t vertexStart, std::uint32_t vertexCount) override {
    if (ended_ || !current_.pipeline) return;
    // Copying the state means later set calls do not change recorded draws, while whatever is not
    // set again carries over to the next draw.
    Draw draw = current_;
    draw.type = type;
    draw.vertexStart = vertexStart;
    draw.vertexCount = vertexCount;
    pass_.draws.push_back(std::move(draw));
  }
  // Nothing has to be handed over, as the pass already sits in the command buffer; this only makes
  // later draws do nothing.
  void endEncoding() override { ended_ = true; }

 private:
  Pass& pass_;
  Draw current_;
  bool ended_ = false;
};

// Uniform buffers for the two stages' bytes, reused from draw to draw.
struct UniformBuffers {
  GLuint names[2] = {0, 0};
  void set(GLuint binding, const std::vector<std::byte>& bytes) {
    // Created at first use, because a queue's UniformBuffers is constructed off the GL thread.
    if (names[binding] == 0) glGenBuffers(1, &names[binding]);
    glBindBuffer(GL_UNIFORM_BUFFER, names[binding]);
    // A block is at least 16 bytes; unset bytes read as zeros.
    std::vector<std::byte> padded(std::max<std::size_t>((bytes.size() + 15) / 16 * 16, 16));
    // The size was rounded up to a multiple of 16: 20 bytes give 32, 32 stay 32, and none give 16.
    // The vector starts zeroed, so the copy leaves the tail as zeros.
    std::copy(bytes.begin(), bytes.end(), padded.begin());
    // Fresh storage for each draw lets draws already issued keep the bytes they were given.
    glBufferData(GL_UNIFORM_BUFFER, GLsizeiptr(padded.size()), padded.data(), GL_STREAM_DRAW);
    glBindBufferBase(GL_UNIFORM_BUFFER, binding, names[binding]);
  }
};

// On the GL thread: the passes in order.
void runPasses(GlThread& thread, UniformBuffers& uniforms, const std::deque<Pass>& passes) {
  // Sets the framebuffer, viewport, program and bindings anew for each pass or draw, since tasks
  // run in between may have changed them.
  for (const Pass& pass : passes) {
    glBindFramebuffer(GL_FRAMEBUFFER, pass.target->framebuffer());
    glViewport(0, 0, GLsizei(pass.target->width()), GLsizei(pass.target->height()));
    // Without a clear the target keeps the pixels it had, whichever of the other load actions was
    // asked for.
    if (pass.loadAction == GpuLoadAction::clear) {
      glClearColor(GLfloat(pass.clearColor[0]), GLfloat(pass.clearColor[1]), GLfloat(pass.clearColor[2]),
                   GLfloat(pass.clearColor[3]));
      glClear(GL_COLOR_BUFFER_BIT);
    }
    for (const Draw& draw : pass.draws) {
      std::string error;
      const GLuint program =
          draw.pipeline->program({draw.fragmentBytes.data(), draw.fragmentBytes.size()}, error);
      // A program that fails to link costs only its own draw; the rest of the pass goes on.
      if (program == 0) {
        std::cerr << "OpenGL program does not link: " << error << std::endl;
        continue;
      }
      glUseProgram(program);
      uniforms.set(0, draw.vertexBytes);
      uniforms.set(1, draw.fragmentBytes);
      // All units are set, the empty ones to 0, so that a texture of the previous draw cannot show
      // up in this one.
      for (int unit = 0; unit < kMaxTextures; ++unit) {
        // The unit is selected before bind(), which binds and uploads on the active unit.
        glActiveTexture(GLenum(GL_TEXTURE0 + unit));
        if (draw.textures[std::size_t(unit)]) {
          draw.textures[std::size_t(unit)]->bind();
        } else {
          glBindTexture(GL_TEXTURE_2D, 0);
        }
      }
      glActiveTexture(GL_TEXTURE0);
      glBindVertexArray(thread.vertexArray());
      glDrawArrays(draw.type == GpuPrimitiveType::triangleStrip ? GL_TRIANGLE_STRIP : GL_TRIANGLES,
                   GLint(draw.vertexStart), GLsizei(draw.vertexCount));
    }
  }
}

class GlDevice;

// Used in one direction: record passes, commit once, then optionally wait. Presents and handlers
// are collected here and run only after the drawing is finished.
class GlCommandBuffer final : public GpuCommandBuffer, public std::enable_shared_from_this<GlCommandBuffer> {
 public:
  GlCommandBuffer(std::shared_ptr<GlThread> thread, std::shared_ptr<UniformBuffers> uniforms)
      : thread_(std::move(thread)), uniforms_(std::move(uniforms)) {}

  std::shared_ptr<GpuRenderCommandEncoder> renderCommandEncoder(
      const GpuRenderPassDescriptor& descriptor) override {
    auto target = std::dynamic_pointer_cast<GlTexture>(descriptor.colorTexture);
    // No encoder is given once the buffer is committed, since the GL thread may already be reading
    // the passes.
    if (!target || committed_) return nullptr;
    passes_.push_back({std::move(target), descriptor.loadAction, descriptor.clearColor, {}});
    return std::make_shared<GlEncoder>(passes_.back());
  }
  void presentDrawable(std::shared_ptr<GpuDrawable> drawable) override {
    if (auto gl = std::dynamic_pointer_cast<GlDrawable>(std::move(drawable)))
      drawables_.push_back(std::move(gl));
  }
  void addCompletedHandler(std::function<void()> handler) override {
    handlers_.push_back(std::move(handler));
  }

  void commit() override {
    if (committed_) return;
    committed_ = true;
    // The task holds the buffer, so a caller may commit and let go at once.
    thread_->post([self = shared_from_this()] { self->execute(); });
  }

  void waitUntilCompleted() override {
    std::unique_lock lock(mutex_);
    // An uncommitted buffer returns at once, as nothing would ever complete it.
    completedSignal_.wait(lock, [this] { return completed_ || !committed_; });
  }

 private:
  void execute() {
    runPasses(*thread_, *uniforms_, passes_);
    // Waits for the GPU, so that drawables and handlers find finished pixels.
    glFinish();
    for (const auto& drawable : drawables_) drawable->present();
    // Handlers run on the GL thread, after the presents and before completion is signalled:
    // whoever waits for the buffer finds them done. A handler that waited on its own buffer would
    // therefore block forever.
    for (const auto& handler : handlers_) handler();
    // Dropped before completion is announced, so a waiter finds the recorded resources released.
    // It also breaks the cycle when a handler holds this command buffer.
    passes_.clear();
    drawables_.clear();
    handlers_.clear();
    {
      std::lock_guard lock(mutex_);
      completed_ = true;
    }
    completedSignal_.notify_all();
  }

  const std::shared_ptr<GlThread> thread_;
  const std::shared_ptr<UniformBuffers> uniforms_;
  std::deque<Pass> passes_;  // a deque, so that an encoder's pass stays where it is
  std::vector<std::shared_ptr<GlDrawable>> drawables_;
  std::vector<std::function<void()>> handlers_;
  bool committed_ = false;
  std::mutex mutex_;
  std::condition_variable completedSignal_;
  bool completed_ = false;
};

class GlCommandQueue final : public GpuCommandQueue {
 public:
  explicit GlCommandQueue(std::shared_ptr<GlThread> thread)
      : thread_(std::move(thread)), uniforms_(std::make_shared<UniformBuffers>()) {}
  std::shared_ptr<GpuCommandBuffer> commandBuffer() override {
    return std::make_shared<GlCommandBuffer>(thread_, uniforms_);
  }

 private:
  const std::shared_ptr<GlThread> thread_;
  // One set serves all command buffers of the queue, which works because the GL thread executes
  // them one after another.
  const std::shared_ptr<UniformBuffers> uniforms_;  // used on the GL thread only
};

class GlDevice final : public GpuDevice {
 public:
  explicit GlDevice(std::shared_ptr<GlThread> thread) : thread_(std::move(thread)) {}

  std::string name() const override { return "OpenGL (" + thread_->renderer() + ")"; }
  std::int64_t minimumLinearTextureAlignment(GpuPixelFormat) const override { return kLinearAlignment; }
  std::shared_ptr<GpuCommandQueue> newCommandQueue() override {
    return std::make_shared<GlCommandQueue>(thread_);
  }

  std::shared_ptr<GpuLibrary> newLibrary(const GpuProgramSource& source, std::string& error) override {
    // Other kinds of program source are not tried: without GLSL the caller gets a reason and no
    // library.
    if (source.glslFunctions.empty()) {
      error = "the program has no GLSL functions";
      return nullptr;
    }
    std::vector<std::shared_ptr<GlFunction>> functions;
    bool compiled = true;
    // The lambda fills the local variables by reference, which the blocking run() allows. Its
    // early return leaves only the lambda, so `compiled` carries the outcome out; a single failing
    // stage means no library at all.
    thread_->run([&] {
      for (const GpuGlslFunction& glsl : source.glslFunctions) {
        const GLenum stage =
            glsl.stage == GpuGlslFunction::Stage::vertex ? GL_VERTEX_SHADER : GL_FRAGMENT_SHADER;
        // Each stage compiles on its own first, so that a fault is reported here and not at a draw.
        const std::string lines = glsl.specialise ? glsl.specialise({}) : "";
        const GLuint shader = compileShader(stage, lines, glsl.source, error);
        if (shader == 0) {
          error = glsl.name + ": " + error;
          compiled = false;
          return;
        }
        // The compiled shader was only a test; pipelines compile from the source again.
        glDeleteShader(shader);
        functions.push_back(std::make_shared<GlFunction>(glsl, stage));
      }
    });
    if (!compiled) return nullptr;
    return std::make_shared<GlLibrary>(std::move(functions));
  }

  std::shared_ptr<GpuRenderPipelineState> newRenderPipelineState(
      const GpuRenderPipelineDescriptor& descriptor, std::string& error) override {
    auto vertex = std::dynamic_pointer_cast<GlFunction>(descriptor.vertexFunction);
    auto fragment = std::dynamic_pointer_cast<GlFunction>(descriptor.fragmentFunction);
    // Functions of another device fail the casts above and arrive here as null, and swapped stages
    // are refused as well.
    if (!vertex || !fragment || vertex->stage != GL_VERTEX_SHADER || fragment->stage != GL_FRAGMENT_SHADER) {
      error = "a pipeline needs a vertex and a fragment function of this device";
      return nullptr;
    }
    auto pipeline = std::make_shared<GlPipeline>(thread_, std::move(vertex), std::move(fragment));
    // The program without specialisation links now, so that a fault shows here.
    GLuint program = 0;
    // The result stays in the pipeline's map, so a later draw whose specialisation gives the same
    // text does not link again.
    thread_->run([&] { program = pipeline->program({}, error); });
    if (program == 0) return nullptr;
    return pipeline;
  }

  std::shared_ptr<GpuBuffer> newBufferNoCopy(void* pointer, std::size_t length,
                                             std::shared_ptr<const void> owner) override {
    if (pointer == nullptr || length == 0) return nullptr;
    return std::make_shared<GlBuffer>(thread_, pointer, length, std::move(owner));
  }

  std::shared_ptr<GpuTexture> newTexture(const GpuTextureDescriptor& descriptor) override {
    // Sides from 1 to kMaxBitmapSide are accepted, both ends included.
    if (descriptor.width < 1 || descriptor.height < 1 || descriptor.width > kMaxBitmapSide ||
        descriptor.height > kMaxBitmapSide) {
      return nullptr;
    }
    return std::make_shared<GlTexture>(thread_, descriptor);
  }

  const std::shared_ptr<GlThread>& thread() const { return thread_; }

 private:
  const std::shared_ptr<GlThread> thread_;
};

// A layer whose drawables are GL render targets; a presented one is read back as the layer's
// picture.
class GlLayer final : public GpuLayer {
 public:
  // Shared by the layer and its drawables, with the mutex guarding both fields: sizes are set by
  // the layer's user while the GL thread stores pictures.
  struct State {
    std::mutex mutex;
    Size drawableSize;
    std::shared_ptr<const Bitmap> shown;
  };

  Size drawableSize() const override {
    std::lock_guard lock(state_->mutex);
    return state_->drawableSize;
  }
  void setDrawableSize(Size size) override {
    std::lock_guard lock(state_->mutex);
    state_->drawableSize = size;
  }
  std::shared_ptr<GpuDrawable> nextDrawable() override;
  std::shared_ptr<const Bitmap> displayedContents() const override {
    std::lock_guard lock(state_->mutex);
    // Until the first present, the picture set on the layer itself is shown.
    return state_->shown ? state_->shown : contents;
  }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class LayerDrawable final : public GlDrawable {
 public:
  LayerDrawable(std::shared_ptr<GpuTexture> texture, std::weak_ptr<GlLayer::State> layer,
                std::shared_ptr<GpuPresentationSignal> presented)
      : texture_(std::move(texture)), layer_(std::move(layer)), presented_(std::move(presented)) {}
  const std::shared_ptr<GpuTexture>& texture() const override { return texture_; }
  void present() override {
    // Drawables hold the layer's state weakly: if the layer is gone, nothing is read back or
    // reported. The lock keeps the state alive for the rest of the call.
    const auto layer = layer_.lock();
    if (!layer) return;
    // The cast is unchecked here because nextDrawable() has already made sure of the texture's
    // type.
    auto& texture = static_cast<GlTexture&>(*texture_);
    auto image = makeBitmap(int(texture.width()), int(texture.height()));
    if (!image) return;
    // Clip control puts the top row first in the texture, so the rows land in the bitmap without a
    // flip.
    texture.read(image->pixels.data(), image->bytesPerRow(), {0, 0, texture.width(), texture.height()});
    auto shown = std::make_shared<const Bitmap>(std::move(*image));
    {
      std::lock_guard lock(layer->mutex);
      // The picture is replaced as a whole and never altered, so a reader holding the previous one
      // keeps it intact.
      layer->shown = shown;
    }
    // Called after the lock is released, so whoever is notified may ask the layer for its contents
    // without deadlock.
    presented_->notify(shown);
  }

 private:
  std::shared_ptr<GpuTexture> texture_;
  std::weak_ptr<GlLayer::State> layer_;
  std::shared_ptr<GpuPresentationSignal> presented_;
};

std::shared_ptr<GpuDrawable> GlLayer::nextDrawable() {
  // Read once, so width and height belong together even if the size is changed meanwhile.
  const Size size = drawableSize();
  const double width = std::round(size.width), height = std::round(size.height);
  // Written as a negated test so that a NaN size is refused too. A width of 100.4 rounds to 100
  // and passes; 0.4 rounds to 0 and gives no drawable.
  if (!device || pixelFormat != GpuPixelFormat::bgra8Unorm || !(width >= 1 && height >= 1) ||
      width > double(kMaxBitmapSide) || height > double(kMaxBitmapSide)) {
    return nullptr;
  }
  // Each drawable gets a texture of its own, so a new frame does not draw over one still waiting
  // to be presented.
  auto texture = device->newTexture({GpuPixelFormat::bgra8Unorm, std::int64_t(width), std::int64_t(height), 1,
                                     GpuStorageMode::privateStorage, gpuTextureUsage::renderTarget});
  // A device of another backend would give a texture that present() cannot read.
  if (!std::dynamic_pointer_cast<GlTexture>(texture)) return nullptr;
  return std::make_shared<LayerDrawable>(std::move(texture), state_, presented());
}

}  // namespace

std::shared_ptr<GpuDevice> makeGlDevice(const GlChoice& choice, std::string* why) {
  std::string reason;
  auto thread = GlThread::start(choice, reason);
  // Written on success as well, as an empty string.
  if (why) *why = reason;
  if (!thread) return nullptr;
  return std::make_shared<GlDevice>(std::move(thread));
}

std::shared_ptr<GpuLayer> makeGlLayer() { return std::make_shared<GlLayer>(); }

DesktopGpu::DesktopGpu(const GlChoice& choice) {
  device_ = makeGlDevice(choice);
  // Decided once: device and layers must come from the same backend, because a GlLayer accepts
  // only GlTexture targets.
  gl_ = device_ != nullptr;
  if (!gl_) {
    cpu_ = std::make_shared<StandInGpu>(true);
    device_ = cpu_->defaultDevice();
  }
}

std::shared_ptr<GpuLayer> DesktopGpu::makeLayer() { return gl_ ? makeGlLayer() : cpu_->makeLayer(); }

GpuSystem& desktopGpu() {
  // Built on the first call, which waits for the GL thread to start; later calls return the same
  // object.
  static DesktopGpu gpu;
  return gpu;
}

}  // namespace platform::desktop
