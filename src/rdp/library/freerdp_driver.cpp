/*
 * Runs one FreeRDP client session: prepare builds the instance, then run connects and loops over
 * the library's events until the session ends. The library calls back through plain functions,
 * which find the driver through the context and pass sizes, damaged areas and pointer shapes to
 * the RdpDisplay. Other threads reach a running session through stop and request_resize, which
 * record the request under a mutex and signal an event that run waits on.
 */
#include "rdp/library/freerdp_driver.hpp"

#include <unistd.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include <freerdp/addin.h>
#include <freerdp/channels/channels.h>
#include <freerdp/client/channels.h>
#include <freerdp/client/cmdline.h>
#include <freerdp/client/disp.h>
#include <freerdp/codec/color.h>
#include <freerdp/event.h>
#include <freerdp/freerdp.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/graphics.h>
#include <freerdp/settings.h>
#include <winpr/synch.h>
#include <winpr/wlog.h>

#include "rdp/library/freerdp_errors.hpp"
#include "rdp/library/freerdp_settings.hpp"

namespace sk {

namespace {

// Largest width or height taken from the server. It keeps the later uint16_t casts exact and
// bounds an image of 4-byte pixels to 8192 × 8192 × 4 bytes, 256 MiB.
constexpr uint16_t kMaxDesktop = 8192;

class FreerdpDriver;

// The library allocates this block itself, ContextSize bytes long, and passes it around as an
// rdpContext. base must therefore stay the first member for the casts to hold.
struct SkContext {
  rdpContext base;
  FreerdpDriver* driver;
};

// Allocated by the library from the registered prototype's size, with base first for the same
// reason. No C++ constructor runs on it, so the pixels hang off a raw pointer that pointer_new and
// pointer_free manage.
struct SkPointer {
  rdpPointer base;
  std::vector<uint8_t>* rgba;
};

class FreerdpDriver final : public RdpLibraryDriver {
 public:
  explicit FreerdpDriver(RdpDisplay& display) : display_(display) {}
  ~FreerdpDriver() override {
    // run frees the instance itself and clears instance_, so this covers only a driver that was
    // prepared but never run.
    if (instance_) {
      freerdp_context_free(instance_);
      freerdp_free(instance_);
    }
    if (wake_) CloseHandle(wake_);
  }

  // The instance with its settings; false with `error` set when the library cannot make one.
  bool prepare(const RdpSessionParams& params, int fd, const std::string& client_address, std::string* error);
  RdpLibraryEnd run() override;
  void stop() override {
    // The flag and the signal change under the mutex that run holds while it resets the event, so
    // a request cannot slip between the reset and the check. The event outlives run, so a late
    // call still has a valid handle.
    std::lock_guard lk(mutex_);
    quit_ = true;
    SetEvent(wake_);
  }
  void request_resize(uint16_t width, uint16_t height) override {
    std::lock_guard lk(mutex_);
    resizes_.emplace_back(width, height);
    SetEvent(wake_);
  }

  RdpDisplay& display() { return display_; }
  // The library's own callbacks, on its thread.
  bool size_ok(uint32_t w, uint32_t h) {
    // The text stays in error_ because a callback can only return FALSE to the library; run later
    // prefers it to the library's own error.
    if (w > kMaxDesktop || h > kMaxDesktop) {
      error_ = "o servidor anunciou uma área de trabalho grande demais (" + std::to_string(w) + " × " +
               std::to_string(h) + ")";
      return false;
    }
    return true;
  }
  void flush() {
    rdpGdi* gdi = instance_->context->gdi;
    if (!gdi) return;
    // stride is the bytes of one row: at a stride of 7680 and a height of 1080 the span covers
    // 8,294,400 bytes.
    size_t size = size_t(gdi->stride) * size_t(gdi->height);
    display_.flush(std::span<const uint8_t>(gdi->primary_buffer, size), gdi->stride, uint16_t(gdi->width),
                   uint16_t(gdi->height));
  }
  // Set while the display-control channel is open and null otherwise; send_layouts drops requests
  // while it is null.
  DispClientContext* disp = nullptr;

 private:
  void send_layouts();

  RdpDisplay& display_;
  freerdp* instance_ = nullptr;
  HANDLE wake_ = nullptr;
  std::mutex mutex_;
  std::deque<std::pair<uint16_t, uint16_t>> resizes_;
  bool quit_ = false;
  // Our own reason for ending the session, set by size_ok.
  std::optional<std::string> error_;
};

FreerdpDriver* driver_of(rdpContext* c) { return reinterpret_cast<SkContext*>(c)->driver; }

// --- pointer ------------------------------------------------------------------------------

BOOL pointer_new(rdpContext* context, rdpPointer* pointer) {
  auto* p = reinterpret_cast<SkPointer*>(pointer);
  // The shape is converted once, when the library creates the pointer, at 4 bytes a pixel: 32 × 32
  // takes 4096 bytes. A pointer with a zero side skips the conversion and keeps an empty vector.
  p->rgba = new std::vector<uint8_t>(size_t(pointer->width) * pointer->height * 4);
  if (pointer->width && pointer->height &&
      !freerdp_image_copy_from_pointer_data(p->rgba->data(), PIXEL_FORMAT_RGBA32, pointer->width * 4, 0, 0,
                                            pointer->width, pointer->height, pointer->xorMaskData,
                                            pointer->lengthXorMask, pointer->andMaskData, pointer->lengthAndMask,
                                            pointer->xorBpp, &context->gdi->palette)) {
    delete p->rgba;
    // Cleared so that a later pointer_free deletes null, which does nothing.
    p->rgba = nullptr;
    return FALSE;
  }
  return TRUE;
}
void pointer_free(rdpContext*, rdpPointer* pointer) {
  auto* p = reinterpret_cast<SkPointer*>(pointer);
  delete p->rgba;
  p->rgba = nullptr;
}
BOOL pointer_set(rdpContext* context, const rdpPointer* pointer) {
  auto* p = reinterpret_cast<const SkPointer*>(pointer);
  // The display gets a view of the pointer's own pixels, not a copy; a missing image becomes an
  // empty span.
  std::span<const uint8_t> px;
  if (p->rgba) px = *p->rgba;
  driver_of(context)->display().pointer(uint16_t(pointer->width), uint16_t(pointer->height), uint16_t(pointer->xPos),
                                        uint16_t(pointer->yPos), px);
  return TRUE;
}
BOOL pointer_set_null(rdpContext* context) {
  driver_of(context)->display().pointer_hidden();
  return TRUE;
}
BOOL pointer_set_default(rdpContext* context) {
  driver_of(context)->display().pointer_default();
  return TRUE;
}
// Pointer moves ordered by the server are ignored, and TRUE lets the session carry on.
BOOL pointer_set_position(rdpContext*, UINT32, UINT32) { return TRUE; }

// --- graphics ----------------------------------------------------------------------------------

BOOL end_paint(rdpContext* context) {
  auto* driver = driver_of(context);
  rdpGdi* gdi = context->gdi;
  HGDI_WND hwnd = gdi->primary->hdc->hwnd;
  if (!hwnd || hwnd->invalid->null) return TRUE;
  // Goes through the separate rectangles instead of their bounding box, so two small changes far
  // apart do not become one large area.
  for (INT32 i = 0; i < hwnd->ninvalid; ++i) {
    const auto& r = hwnd->cinvalid[i];
    if (r.w <= 0 || r.h <= 0) continue;
    // Turns position and size into inclusive edges cut at zero, in 64 bits so that the sum cannot
    // overflow. x = -5 with w = 10 gives 0 to 4; x = -10 with w = 5 gives a right edge of -6 and
    // is skipped below.
    int64_t left = std::max<int64_t>(0, r.x), top = std::max<int64_t>(0, r.y);
    int64_t right = int64_t(r.x) + r.w - 1, bottom = int64_t(r.y) + r.h - 1;
    if (right < left || bottom < top) continue;
    driver->display().damaged(DirtyRect{uint16_t(std::min<int64_t>(left, 65535)), uint16_t(std::min<int64_t>(top, 65535)),
                                        uint16_t(std::min<int64_t>(right, 65535)),
                                        uint16_t(std::min<int64_t>(bottom, 65535))});
  }
  // Empties the library's list, or the next paint would report these areas again.
  hwnd->invalid->null = TRUE;
  hwnd->ninvalid = 0;
  return TRUE;
}

BOOL desktop_resize(rdpContext* context) {
  auto* driver = driver_of(context);
  rdpSettings* s = context->settings;
  uint32_t w = freerdp_settings_get_uint32(s, FreeRDP_DesktopWidth);
  uint32_t h = freerdp_settings_get_uint32(s, FreeRDP_DesktopHeight);
  // The size is checked before gdi_resize allocates an image for it. The new image is cleared
  // before the display hears of it, because resized marks the whole desktop for sending.
  if (!driver->size_ok(w, h)) return FALSE;
  if (!gdi_resize(context->gdi, w, h)) return FALSE;
  std::memset(context->gdi->primary_buffer, 0, size_t(context->gdi->stride) * context->gdi->height);
  driver->display().resized(uint16_t(w), uint16_t(h));
  return TRUE;
}

// --- channels ----------------------------------------------------------------------------------

UINT disp_caps(DispClientContext*, UINT32, UINT32, UINT32) { return CHANNEL_RC_OK; }

void on_channel_connected(void* ctx, ChannelConnectedEventArgs* e) {
  auto* driver = driver_of(static_cast<rdpContext*>(ctx));
  // The event comes for other channels too; only display control matters here.
  if (std::strcmp(e->name, DISP_DVC_CHANNEL_NAME) == 0) {
    auto* disp = static_cast<DispClientContext*>(e->pInterface);
    disp->custom = driver;
    disp->DisplayControlCaps = disp_caps;
    driver->disp = disp;
  }
}
void on_channel_disconnected(void* ctx, ChannelDisconnectedEventArgs* e) {
  auto* driver = driver_of(static_cast<rdpContext*>(ctx));
  // The interface goes away with its channel, so send_layouts must not keep using it.
  if (std::strcmp(e->name, DISP_DVC_CHANNEL_NAME) == 0) driver->disp = nullptr;
}

// --- connection ------------------------------------------------------------------------------

BOOL pre_connect(freerdp* instance) {
  rdpContext* context = instance->context;
  rdpSettings* s = context->settings;
  // Client time zone: all zero.
  if (s->ClientTimeZone) std::memset(s->ClientTimeZone, 0, sizeof(*s->ClientTimeZone));
  // Subscribed before the channel add-ins load, so that no connection event is missed.
  PubSub_SubscribeChannelConnected(context->pubSub, on_channel_connected);
  PubSub_SubscribeChannelDisconnected(context->pubSub, on_channel_disconnected);
  if (!freerdp_client_load_addins(context->channels, s)) return FALSE;
  return TRUE;
}

BOOL post_connect(freerdp* instance) {
  auto* driver = driver_of(instance->context);
  rdpSettings* s = instance->settings;
  // The settings now hold the size agreed with the server, which is checked before gdi_init
  // allocates the image.
  if (!driver->size_ok(freerdp_settings_get_uint32(s, FreeRDP_DesktopWidth),
                       freerdp_settings_get_uint32(s, FreeRDP_DesktopHeight)))
    return FALSE;
  if (!gdi_init(instance, PIXEL_FORMAT_RGBA32)) return FALSE;
  // Registration copies this prototype, so a local variable is enough. Its size field makes the
  // library allocate room for rgba as well.
  SkPointer proto{};
  proto.base.size = sizeof(SkPointer);
  proto.base.New = pointer_new;
  proto.base.Free = pointer_free;
  proto.base.Set = pointer_set;
  proto.base.SetNull = pointer_set_null;
  proto.base.SetDefault = pointer_set_default;
  proto.base.SetPosition = pointer_set_position;
  graphics_register_pointer(instance->context->graphics, &proto.base);
  instance->update->EndPaint = end_paint;
  instance->update->DesktopResize = desktop_resize;
  return TRUE;
}

BOOL context_new(freerdp*, rdpContext*) { return TRUE; }
void context_free(freerdp*, rdpContext*) {}
BOOL refuse_authenticate(freerdp*, char**, char**, char**) { return TRUE; }
DWORD accept_certificate(freerdp*, const char*, UINT16, const char*, const char*, const char*, const char*, DWORD) {
  return 1;
}

// For sessions that break after connecting; a failed connect is classified by
// freerdp_connect_error instead.
std::string last_error_text(rdpContext* context) {
  UINT32 e = freerdp_get_last_error(context);
  const char* s = freerdp_get_last_error_string(e);
  return s ? s : "erro do cliente RDP";
}

bool FreerdpDriver::prepare(const RdpSessionParams& params, int fd, const std::string& client_address,
                            std::string* error) {
  *error = "falha ao iniciar o cliente RDP";
  // Manual-reset and initially unsignalled: a request made before the loop starts stays signalled
  // until run resets it.
  wake_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  instance_ = freerdp_new();
  if (!wake_ || !instance_) return false;
  // Must be set before freerdp_context_new, which allocates the context by this size.
  instance_->ContextSize = sizeof(SkContext);
  instance_->ContextNew = context_new;
  instance_->ContextFree = context_free;
  instance_->PreConnect = pre_connect;
  instance_->PostConnect = post_connect;
  instance_->Authenticate = refuse_authenticate;
  instance_->VerifyCertificateEx = accept_certificate;
  if (!freerdp_context_new(instance_)) {
    freerdp_free(instance_);
    instance_ = nullptr;
    return false;
  }
  // Every callback that uses driver_of relies on this, so it is set before anything can connect.
  reinterpret_cast<SkContext*>(instance_->context)->driver = this;
  apply_freerdp_settings(instance_->settings, params, fd, client_address);
  error->clear();
  return true;
}

void FreerdpDriver::send_layouts() {
  std::unique_lock lk(mutex_);
  // The queue is taken under the lock and sent without it, so request_resize never waits for a
  // channel write. Each queued size goes out, in order.
  auto list = std::move(resizes_);
  resizes_.clear();
  lk.unlock();
  for (auto [rw, rh] : list) {
    if (!disp) continue;
    DISPLAY_CONTROL_MONITOR_LAYOUT layout{};
    layout.Flags = DISPLAY_CONTROL_MONITOR_PRIMARY;
    layout.Width = rw;
    layout.Height = rh;
    // A square desktop counts as portrait: 1280 × 720 is landscape, 800 × 800 is not.
    layout.Orientation = rh < rw ? ORIENTATION_LANDSCAPE : ORIENTATION_PORTRAIT;
    disp->SendMonitorLayout(disp, 1, &layout);
  }
}

RdpLibraryEnd FreerdpDriver::run() {
  RdpLibraryEnd end;
  std::optional<std::string>& end_error = end.text;
  if (!freerdp_connect(instance_)) {
    // post_connect may have refused the size, and that text says more than the library's code for
    // the failure.
    if (error_) end_error = *error_;
    else end.connect_error = freerdp_connect_error(freerdp_get_last_error(instance_->context));
  } else {
    rdpSettings* s = instance_->settings;
    display_.connected(uint16_t(freerdp_settings_get_uint32(s, FreeRDP_DesktopWidth)),
                       uint16_t(freerdp_settings_get_uint32(s, FreeRDP_DesktopHeight)));
    for (;;) {
      HANDLE handles[MAXIMUM_WAIT_OBJECTS];
      // One slot is held back for wake_, appended below.
      DWORD n = freerdp_get_event_handles(instance_->context, handles, MAXIMUM_WAIT_OBJECTS - 1);
      if (n == 0) {
        end_error = "falha ao ler os eventos do cliente RDP";
        break;
      }
      handles[n++] = wake_;
      auto due = display_.flush_due();
      // With nothing to send the wait has no limit; otherwise it ends when the next flush is due,
      // even if the server stays silent.
      WaitForMultipleObjects(n, handles, FALSE, due ? DWORD(due->count()) : INFINITE);
      {
        std::lock_guard lk(mutex_);
        // Reset before the requests are read: one that arrives later signals again and is seen at
        // the latest in the next round.
        ResetEvent(wake_);
        if (quit_) break;
      }
      send_layouts();
      if (!freerdp_check_event_handles(instance_->context)) {
        // Our own text comes first, then the library's error. With neither, the session ended
        // normally and the text stays empty.
        if (error_) end_error = error_;
        else if (freerdp_get_last_error(instance_->context) != FREERDP_ERROR_SUCCESS)
          end_error = last_error_text(instance_->context);
        break;
      }
      // Asked again because the events just handled may have added damage. Flushing only at zero
      // keeps the display's pace.
      if (auto d = display_.flush_due(); d && d->count() == 0) flush();
    }
    // Sends what is still pending without waiting for its time, while the image still exists.
    flush();
  }
  // gdi_free needs the context, and the context goes before its instance. Clearing instance_ keeps
  // the destructor from freeing it twice, and means run works only once per driver.
  freerdp_disconnect(instance_);
  gdi_free(instance_);
  freerdp_context_free(instance_);
  freerdp_free(instance_);
  instance_ = nullptr;
  return end;
}

}  // namespace

std::unique_ptr<RdpLibraryDriver> make_freerdp_driver(const RdpSessionParams& params, int fd,
                                                      const std::string& client_address, RdpDisplay& display,
                                                      std::string* error) {
  static std::once_flag once;
  // Both settings are process-wide, so they are made once however many sessions start.
  std::call_once(once, [] {
    freerdp_register_addin_provider(freerdp_channels_load_static_addin_entry, 0);
    WLog_SetLogLevel(WLog_GetRoot(), WLOG_OFF);
  });
  auto d = std::make_unique<FreerdpDriver>(display);
  // The caller has handed over fd, so a failed preparation must close it here.
  if (!d->prepare(params, fd, client_address, error)) {
    ::close(fd);
    return nullptr;
  }
  return d;
}

}  // namespace sk
