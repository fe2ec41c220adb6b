/*
 * Runs one FreeRDP client on a dedicated thread and turns its callbacks into messages for the UI.
 * start() builds the shared Impl and launches run(), which configures the library, connects, then
 * loops waiting on the library's handles and a wake event. Painting callbacks only collect
 * rectangles in pending, and the loop flushes them at a paced rate; pointer and size changes are
 * sent straight from their callbacks. Other threads touch just the resize queue and the quit flag,
 * both under the mutex, and signal wake afterwards. stop() must join the thread before the wake
 * handle or the driver goes away.
 */
#include "rdp/freerdp_driver.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>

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

#include "lib/fatal.hpp"
#include "lib/thread_role.hpp"
#include "rdp/freerdp_settings.hpp"
#include "rdp/rects.hpp"

namespace sk {

namespace {
// Largest width or height accepted, inclusive: 8192 passes size_ok() and 8193 fails. It also keeps
// the later casts to uint16_t lossless.
constexpr uint16_t kMaxDesktop = 8192;

// The library allocates this in place of its own context, using the ContextSize set in run(). base
// must stay the first member, because callbacks receive an rdpContext pointer and cast it back.
struct SkContext {
  rdpContext base;
  FreerdpDriver::Impl* impl;
};

// Per-shape storage with the same layout rule as SkContext: base comes first. rgba is an owning
// raw pointer, created in pointer_new() and deleted in pointer_free().
struct SkPointer {
  rdpPointer base;
  std::vector<uint8_t>* rgba;
};
}  // namespace

struct FreerdpDriver::Impl {
  // Raw back pointer, valid for the whole life of the thread because the driver's destructor joins
  // it first.
  FreerdpDriver* owner = nullptr;
  RdpSessionParams params;
  int fd = -1;
  std::string client_address;
  UiSender ui;
  Events events;
  freerdp* instance = nullptr;
  // Manual-reset event that interrupts the wait in run(). It is set and reset with the mutex held.
  HANDLE wake = nullptr;
  std::mutex mutex;
  std::deque<std::pair<uint16_t, uint16_t>> resizes;
  bool quit = false;
  // Library thread only, with everything below: run() and the library's callbacks.
  ThreadRole library_thread{"RDP library thread"};
  // Null while the display-control channel is closed; the channel callbacks set and clear it.
  DispClientContext* disp = nullptr;
  // Rectangles painted since the last flush, with inclusive right and bottom edges.
  std::vector<DirtyRect> pending;
  std::chrono::steady_clock::time_point last_flush{};
  // Set by size_ok() so that run() can report this precise reason instead of the library's general
  // error text.
  std::optional<std::string> error;

  void flush() {
    library_thread.assert_here();
    rdpGdi* gdi = instance->context->gdi;
    if (!gdi || pending.empty()) return;
    // The size comes from the stride, not from width × 4, since rows may be padded. With a stride
    // of 7680 and 1080 rows it is 8294400 bytes.
    size_t size = size_t(gdi->stride) * size_t(gdi->height);
    flush_pending_rects(pending, std::span<const uint8_t>(gdi->primary_buffer, size), gdi->stride,
                        uint16_t(gdi->width), uint16_t(gdi->height), ui);
    last_flush = std::chrono::steady_clock::now();
  }
  void mark_all() {
    library_thread.assert_here();
    rdpGdi* gdi = instance->context->gdi;
    // Earlier rectangles may lie outside the new desktop, and one full rectangle covers them
    // anyway. For 1920 × 1080 it runs from 0,0 to 1919,1079; a zero dimension gives edge 0 instead
    // of wrapping to 65535.
    pending.clear();
    uint16_t w = uint16_t(gdi->width), h = uint16_t(gdi->height);
    merge_dirty_rect(pending, DirtyRect{0, 0, uint16_t(w ? w - 1 : 0), uint16_t(h ? h - 1 : 0)});
  }
  bool size_ok(uint32_t w, uint32_t h) {
    if (w > kMaxDesktop || h > kMaxDesktop) {
      error = "o servidor anunciou uma área de trabalho grande demais (" + std::to_string(w) + " × " +
              std::to_string(h) + ")";
      return false;
    }
    return true;
  }
  void run();
};

static FreerdpDriver::Impl* impl_of(rdpContext* c) { return reinterpret_cast<SkContext*>(c)->impl; }

// --- pointer ------------------------------------------------------------------------------

static BOOL pointer_new(rdpContext* context, rdpPointer* pointer) {
  auto* p = reinterpret_cast<SkPointer*>(pointer);
  // Four bytes per pixel, so a 32 × 32 shape takes 4096 bytes. The size_t cast makes the
  // multiplication happen in the wider type.
  p->rgba = new std::vector<uint8_t>(size_t(pointer->width) * pointer->height * 4);
  // A shape with no area skips the conversion and succeeds with an empty vector. Otherwise the XOR
  // and AND masks are merged into RGBA, with the palette needed for low colour depths.
  if (pointer->width && pointer->height &&
      !freerdp_image_copy_from_pointer_data(p->rgba->data(), PIXEL_FORMAT_RGBA32, pointer->width * 4, 0, 0,
                                            pointer->width, pointer->height, pointer->xorMaskData,
                                            pointer->lengthXorMask, pointer->andMaskData, pointer->lengthAndMask,
                                            pointer->xorBpp, &context->gdi->palette)) {
    delete p->rgba;
    // Cleared so that a later pointer_free() on the same shape deletes null, which does nothing.
    p->rgba = nullptr;
    return FALSE;
  }
  return TRUE;
}
static void pointer_free(rdpContext*, rdpPointer* pointer) {
  auto* p = reinterpret_cast<SkPointer*>(pointer);
  delete p->rgba;
  p->rgba = nullptr;
}
static BOOL pointer_set(rdpContext* context, const rdpPointer* pointer) {
  auto* p = reinterpret_cast<const SkPointer*>(pointer);
  // xPos and yPos are the hotspot inside the shape, not a screen position.
  auto hdr = rdp_header4(uint16_t(pointer->width), uint16_t(pointer->height), uint16_t(pointer->xPos),
                         uint16_t(pointer->yPos));
  // Stays empty when the shape has no pixel buffer; the header is still sent.
  std::span<const uint8_t> px;
  if (p->rgba) px = *p->rgba;
  rdp_send_pixel_message(impl_of(context)->ui, kRdpMsgPointer, hdr, px);
  return TRUE;
}
static BOOL pointer_set_null(rdpContext* context) {
  rdp_send_control_event(impl_of(context)->ui, RdpControlEvent::simple(RdpControlEvent::Type::PointerHidden));
  return TRUE;
}
static BOOL pointer_set_default(rdpContext* context) {
  rdp_send_control_event(impl_of(context)->ui, RdpControlEvent::simple(RdpControlEvent::Type::PointerDefault));
  return TRUE;
}
// Pointer moves requested by the server are accepted and ignored.
static BOOL pointer_set_position(rdpContext*, UINT32, UINT32) { return TRUE; }

// --- graphics ----------------------------------------------------------------------------------

static BOOL end_paint(rdpContext* context) {
  auto* impl = impl_of(context);
  impl->library_thread.assert_here();
  rdpGdi* gdi = context->gdi;
  HGDI_WND hwnd = gdi->primary->hdc->hwnd;
  if (!hwnd || hwnd->invalid->null) return TRUE;
  for (INT32 i = 0; i < hwnd->ninvalid; ++i) {
    const auto& r = hwnd->cinvalid[i];
    if (r.w <= 0 || r.h <= 0) continue;
    // Clips negative origins and converts to inclusive edges: x = -5 with w = 10 gives left 0 and
    // right 4. The 64-bit arithmetic keeps x + w from overflowing, and a rectangle wholly left of
    // or above the desktop ends up with right < left or bottom < top and is dropped.
    int64_t left = std::max<int64_t>(0, r.x), top = std::max<int64_t>(0, r.y);
    int64_t right = int64_t(r.x) + r.w - 1, bottom = int64_t(r.y) + r.h - 1;
    if (right < left || bottom < top) continue;
    merge_dirty_rect(impl->pending, DirtyRect{uint16_t(std::min<int64_t>(left, 65535)), uint16_t(std::min<int64_t>(top, 65535)),
                                              uint16_t(std::min<int64_t>(right, 65535)),
                                              uint16_t(std::min<int64_t>(bottom, 65535))});
  }
  // The region list must be emptied here, or the next paint would report these rectangles again.
  hwnd->invalid->null = TRUE;
  hwnd->ninvalid = 0;
  return TRUE;
}

static BOOL desktop_resize(rdpContext* context) {
  auto* impl = impl_of(context);
  rdpSettings* s = context->settings;
  uint32_t w = freerdp_settings_get_uint32(s, FreeRDP_DesktopWidth);
  uint32_t h = freerdp_settings_get_uint32(s, FreeRDP_DesktopHeight);
  // Checked before the buffer is reallocated and before the size is narrowed to 16 bits. Returning
  // FALSE makes the library fail the connection, and run() then reports the stored error.
  if (!impl->size_ok(w, h)) return FALSE;
  if (!gdi_resize(context->gdi, w, h)) return FALSE;
  // Blanks the new image so that no leftover pixels show until the server repaints. mark_all()
  // below then queues the whole of it.
  std::memset(context->gdi->primary_buffer, 0, size_t(context->gdi->stride) * context->gdi->height);
  // The public size changes before Resized is sent, so a receiver that reads width() and height()
  // on that event sees the new values.
  impl->owner->width_ = uint16_t(w);
  impl->owner->height_ = uint16_t(h);
  impl->mark_all();
  rdp_send_control_event(impl->ui, RdpControlEvent::size_event(RdpControlEvent::Type::Resized, uint16_t(w), uint16_t(h)));
  return TRUE;
}

// --- channels ----------------------------------------------------------------------------------

static UINT disp_caps(DispClientContext*, UINT32, UINT32, UINT32) { return CHANNEL_RC_OK; }

static void on_channel_connected(void* ctx, ChannelConnectedEventArgs* e) {
  auto* impl = impl_of(static_cast<rdpContext*>(ctx));
  // Other channels are ignored; just display control is needed, for the layouts that run() sends.
  if (std::strcmp(e->name, DISP_DVC_CHANNEL_NAME) == 0) {
    auto* disp = static_cast<DispClientContext*>(e->pInterface);
    disp->custom = impl;
    disp->DisplayControlCaps = disp_caps;
    impl->disp = disp;
  }
}
static void on_channel_disconnected(void* ctx, ChannelDisconnectedEventArgs* e) {
  auto* impl = impl_of(static_cast<rdpContext*>(ctx));
  // The interface is gone once the channel closes, so run() must see null and drop later resizes.
  if (std::strcmp(e->name, DISP_DVC_CHANNEL_NAME) == 0) impl->disp = nullptr;
}

// --- connection ------------------------------------------------------------------------------

static BOOL pre_connect(freerdp* instance) {
  rdpContext* context = instance->context;
  rdpSettings* s = context->settings;
  // Client time zone: all zero.
  if (s->ClientTimeZone) std::memset(s->ClientTimeZone, 0, sizeof(*s->ClientTimeZone));
  // Subscribed before the add-ins load, so that no channel can connect without being noticed.
  PubSub_SubscribeChannelConnected(context->pubSub, on_channel_connected);
  PubSub_SubscribeChannelDisconnected(context->pubSub, on_channel_disconnected);
  if (!freerdp_client_load_addins(context->channels, s)) return FALSE;
  return TRUE;
}

static BOOL post_connect(freerdp* instance) {
  auto* impl = impl_of(instance->context);
  rdpSettings* s = instance->settings;
  // Refuses an oversized desktop before gdi_init() allocates an image for it.
  if (!impl->size_ok(freerdp_settings_get_uint32(s, FreeRDP_DesktopWidth),
                     freerdp_settings_get_uint32(s, FreeRDP_DesktopHeight)))
    return FALSE;
  if (!gdi_init(instance, PIXEL_FORMAT_RGBA32)) return FALSE;
  // A local is enough because the library copies the prototype. size tells it how many bytes to
  // allocate per pointer, which must include the rgba member.
  SkPointer proto{};
  proto.base.size = sizeof(SkPointer);
  proto.base.New = pointer_new;
  proto.base.Free = pointer_free;
  proto.base.Set = pointer_set;
  proto.base.SetNull = pointer_set_null;
  proto.base.SetDefault = pointer_set_default;
  proto.base.SetPosition = pointer_set_position;
  graphics_register_pointer(instance->context->graphics, &proto.base);
  // Installed after gdi_init(), which sets update callbacks of its own that would otherwise
  // replace these.
  instance->update->EndPaint = end_paint;
  instance->update->DesktopResize = desktop_resize;
  return TRUE;
}

static BOOL context_new(freerdp*, rdpContext*) { return TRUE; }
static void context_free(freerdp*, rdpContext*) {}
static BOOL refuse_authenticate(freerdp*, char**, char**, char**) { return TRUE; }
static DWORD accept_certificate(freerdp*, const char*, UINT16, const char*, const char*, const char*, const char*, DWORD) {
  return 1;
}

static std::string last_error_text(rdpContext* context) {
  UINT32 e = freerdp_get_last_error(context);
  const char* s = freerdp_get_last_error_string(e);
  return s ? s : "erro do cliente RDP";
}

// Whole life of the connection, on the library thread. Every return path calls on_end once, as the
// last step; an empty error means a normal end or a requested stop.
void FreerdpDriver::Impl::run() {
  library_thread.bind();
  instance = freerdp_new();
  if (!instance) {
    events.on_end(std::string("falha ao iniciar o cliente RDP"));
    return;
  }
  instance->ContextSize = sizeof(SkContext);
  instance->ContextNew = context_new;
  instance->ContextFree = context_free;
  instance->PreConnect = pre_connect;
  instance->PostConnect = post_connect;
  instance->Authenticate = refuse_authenticate;
  instance->VerifyCertificateEx = accept_certificate;
  if (!freerdp_context_new(instance)) {
    freerdp_free(instance);
    events.on_end(std::string("falha ao iniciar o cliente RDP"));
    return;
  }
  // Must be set before freerdp_connect(), whose callbacks reach this object through impl_of().
  reinterpret_cast<SkContext*>(instance->context)->impl = this;
  apply_freerdp_settings(instance->settings, params, fd, client_address);

  std::optional<std::string> end_error;
  if (!freerdp_connect(instance)) {
    // A refusal by size_ok() takes precedence over the library's own error.
    end_error = error ? *error : last_error_text(instance->context);
  } else {
    rdpSettings* s = instance->settings;
    uint16_t w = uint16_t(freerdp_settings_get_uint32(s, FreeRDP_DesktopWidth));
    uint16_t h = uint16_t(freerdp_settings_get_uint32(s, FreeRDP_DesktopHeight));
    owner->width_ = w;
    owner->height_ = h;
    rdp_send_control_event(ui, RdpControlEvent::size_event(RdpControlEvent::Type::Connected, w, h));
    events.on_active();
    for (;;) {
      HANDLE handles[MAXIMUM_WAIT_OBJECTS];
      // One slot is held back for wake, which is appended below.
      DWORD n = freerdp_get_event_handles(instance->context, handles, MAXIMUM_WAIT_OBJECTS - 1);
      if (n == 0) {
        end_error = "falha ao ler os eventos do cliente RDP";
        break;
      }
      handles[n++] = wake;
      // With nothing to send the thread sleeps until an event comes. Otherwise it wakes when 16 ms
      // have passed since the last flush: with 6.4 ms left, the cast truncates to 6 and the added
      // 1 gives 7, so it does not wake early and spin.
      DWORD timeout = INFINITE;
      if (!pending.empty()) {
        auto due = last_flush + std::chrono::milliseconds(16);
        auto now = std::chrono::steady_clock::now();
        timeout = due <= now ? 0 : DWORD(std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1);
      }
      // The result is not needed, as both the queue and the library's handles are checked after
      // each wake-up.
      WaitForMultipleObjects(n, handles, FALSE, timeout);
      {
        std::unique_lock lk(mutex);
        // Reset under the same mutex that the setters hold, so a request arriving after this point
        // sets the event again and is not lost.
        ResetEvent(wake);
        // Leaves the outer loop, with the lock released on the way out. end_error stays empty.
        if (quit) break;
        auto list = std::move(resizes);
        resizes.clear();
        // Released before sending, so that request_resize() does not wait on channel traffic.
        lk.unlock();
        for (auto [rw, rh] : list) {
          // Requests made while the channel is closed are dropped, not kept for later.
          if (!disp) continue;
          DISPLAY_CONTROL_MONITOR_LAYOUT layout{};
          layout.Flags = DISPLAY_CONTROL_MONITOR_PRIMARY;
          layout.Width = rw;
          layout.Height = rh;
          // A square size such as 800 × 800 counts as portrait.
          layout.Orientation = rh < rw ? ORIENTATION_LANDSCAPE : ORIENTATION_PORTRAIT;
          disp->SendMonitorLayout(disp, 1, &layout);
        }
      }
      // A failure here ends the session. It counts as an error just when size_ok() stored one or
      // the library recorded one; otherwise it is an ordinary disconnect.
      if (!freerdp_check_event_handles(instance->context)) {
        if (error) end_error = error;
        else if (freerdp_get_last_error(instance->context) != FREERDP_ERROR_SUCCESS)
          end_error = last_error_text(instance->context);
        break;
      }
      if (!pending.empty() && std::chrono::steady_clock::now() >= last_flush + std::chrono::milliseconds(16)) flush();
    }
    // Sends what was painted since the last paced flush, while the image still exists.
    flush();
  }
  // Disconnect first, because the library may still use the image and the context while closing;
  // the instance goes last. on_end comes after all of it is released.
  freerdp_disconnect(instance);
  gdi_free(instance);
  freerdp_context_free(instance);
  freerdp_free(instance);
  instance = nullptr;
  events.on_end(end_error);
}

std::unique_ptr<FreerdpDriver> FreerdpDriver::start(const RdpSessionParams& params, int fd, std::string client_address,
                                                      UiSender ui, Events events) {
  static std::once_flag once;
  // The add-in provider and the log level are process-wide, so they are set once, however many
  // drivers start.
  std::call_once(once, [] {
    freerdp_register_addin_provider(freerdp_channels_load_static_addin_entry, 0);
    WLog_SetLogLevel(WLog_GetRoot(), WLOG_OFF);
  });
  std::unique_ptr<FreerdpDriver> s(new FreerdpDriver());
  auto impl = std::make_shared<Impl>();
  impl->owner = s.get();
  impl->params = params;
  impl->fd = fd;
  impl->client_address = std::move(client_address);
  impl->ui = std::move(ui);
  impl->events = std::move(events);
  impl->wake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  s->impl_ = impl;
  // The lambda holds its own reference to Impl. When run_guarded() returns false, the end is still
  // reported, so the receiver is not left waiting.
  s->thread_ = std::thread([impl] {
    if (!run_guarded([&] { impl->run(); })) impl->events.on_end(std::string("erro interno no cliente RDP"));
  });
  return s;
}

// Queues the size and wakes the loop. It must not be called after stop(), which releases impl_.
void FreerdpDriver::request_resize(uint16_t width, uint16_t height) {
  std::lock_guard lk(impl_->mutex);
  impl_->resizes.emplace_back(width, height);
  SetEvent(impl_->wake);
}

// A second call finds impl_ empty and returns, so the destructor may follow an explicit stop. It
// must not run on the library thread, and so not inside an Events callback, since a thread cannot
// join itself.
void FreerdpDriver::stop() {
  if (!impl_) return;
  {
    std::lock_guard lk(impl_->mutex);
    impl_->quit = true;
    SetEvent(impl_->wake);
  }
  if (thread_.joinable()) thread_.join();
  // Closed after the join, because the loop waits on this handle until it ends.
  if (impl_->wake) CloseHandle(impl_->wake);
  impl_->wake = nullptr;
  impl_.reset();
}

FreerdpDriver::~FreerdpDriver() { stop(); }

}  // namespace sk
