/*
 * Connects a protocol driver on its own thread to the session's UI messages. start creates the
 * display, then the driver that reports to it, then the thread that runs the driver and finally
 * calls on_end. Damage collects in the display until the driver's loop finds a flush due, while
 * resize and stop requests go the other way, from the owner to the driver.
 */
#include "rdp/library_session.hpp"

#include <chrono>
#include <vector>

#include "lib/fatal.hpp"
#include "lib/thread_role.hpp"

namespace sk {

namespace {
// At most 1000 / 16, about 62, flushes a second.
constexpr auto kFlushEvery = std::chrono::milliseconds(16);
}

class LibrarySession::Display final : public RdpDisplay {
 public:
  Display(UiSender ui, std::function<void()> on_active) : ui_(std::move(ui)), on_active_(std::move(on_active)) {}

  void connected(uint16_t w, uint16_t h) override {
    library_thread_.assert_here();
    width_ = w;
    height_ = h;
    rdp_send_control_event(ui_, RdpControlEvent::size_event(RdpControlEvent::Type::Connected, w, h));
    // Called after the size is stored, so the callback can already read width() and height().
    if (on_active_) on_active_();
  }
  void resized(uint16_t w, uint16_t h) override {
    library_thread_.assert_here();
    width_ = w;
    height_ = h;
    // Old areas refer to the old image, so one covering the whole desktop replaces them. Edges are
    // inclusive: 1024 × 768 gives 0, 0, 1023, 767, and a zero side gives 0 instead of wrapping.
    pending_.clear();
    merge_dirty_rect(pending_, DirtyRect{0, 0, uint16_t(w ? w - 1 : 0), uint16_t(h ? h - 1 : 0)});
    rdp_send_control_event(ui_, RdpControlEvent::size_event(RdpControlEvent::Type::Resized, w, h));
  }
  void damaged(DirtyRect r) override {
    library_thread_.assert_here();
    merge_dirty_rect(pending_, r);
  }
  std::optional<std::chrono::milliseconds> flush_due() override {
    library_thread_.assert_here();
    if (pending_.empty()) return std::nullopt;
    auto due = last_flush_ + kFlushEvery;
    auto now = std::chrono::steady_clock::now();
    if (due <= now) return std::chrono::milliseconds(0);
    // The cast drops fractions, so one is added: 3.4 ms left becomes 4, and the wait does not end
    // just short of the due time.
    return std::chrono::duration_cast<std::chrono::milliseconds>(due - now) + std::chrono::milliseconds(1);
  }
  void flush(std::span<const uint8_t> image, uint32_t stride, uint16_t w, uint16_t h) override {
    library_thread_.assert_here();
    // Returns before touching last_flush_, so an empty flush does not delay the next real one.
    if (pending_.empty()) return;
    flush_pending_rects(pending_, image, stride, w, h, ui_);
    last_flush_ = std::chrono::steady_clock::now();
  }
  void pointer(uint16_t w, uint16_t h, uint16_t hot_x, uint16_t hot_y, std::span<const uint8_t> rgba) override {
    rdp_send_pixel_message(ui_, kRdpMsgPointer, rdp_header4(w, h, hot_x, hot_y), rgba);
  }
  void pointer_hidden() override {
    rdp_send_control_event(ui_, RdpControlEvent::simple(RdpControlEvent::Type::PointerHidden));
  }
  void pointer_default() override {
    rdp_send_control_event(ui_, RdpControlEvent::simple(RdpControlEvent::Type::PointerDefault));
  }

  // Atomic because the library thread writes them while width() and height() may read from
  // another.
  std::atomic<uint16_t> width_{0}, height_{0};

 private:
  UiSender ui_;
  std::function<void()> on_active_;
  // Library thread only, with everything below.
  ThreadRole library_thread_{"RDP library thread"};
  std::vector<DirtyRect> pending_;
  std::chrono::steady_clock::time_point last_flush_{};
};

std::unique_ptr<LibrarySession> LibrarySession::start(RdpProtocolLibrary& library, const RdpSessionParams& params,
                                                      int fd, const std::string& client_address, UiSender ui,
                                                      Events events) {
  std::unique_ptr<LibrarySession> s(new LibrarySession());
  s->display_ = std::make_unique<Display>(std::move(ui), std::move(events.on_active));
  std::string error;
  s->driver_ = library.make_driver(params, fd, client_address, *s->display_, &error);
  // The object is still returned, without driver or thread; the other methods allow for that.
  if (!s->driver_) {
    events.on_end(RdpLibraryEnd{std::nullopt, error});
    return s;
  }
  s->thread_ = std::thread([driver = s->driver_.get(), on_end = std::move(events.on_end)] {
    RdpLibraryEnd end;
    // If the guarded run fails, end is replaced by a general text, so on_end still gets a result.
    if (!run_guarded([&] { end = driver->run(); })) end = RdpLibraryEnd{std::nullopt, "erro interno no cliente RDP"};
    on_end(std::move(end));
  });
  return s;
}

uint16_t LibrarySession::width() const { return display_->width_.load(); }
uint16_t LibrarySession::height() const { return display_->height_.load(); }

void LibrarySession::request_resize(uint16_t width, uint16_t height) {
  if (driver_) driver_->request_resize(width, height);
}

void LibrarySession::stop() {
  // The thread uses the driver through a raw pointer, so it is joined before the driver is
  // destroyed. Calling stop again does nothing. It must not be called from on_active or on_end,
  // where the library thread would join itself.
  if (driver_) driver_->stop();
  if (thread_.joinable()) thread_.join();
  driver_.reset();
}

// Destroying a std::thread that is still joinable would terminate the process.
LibrarySession::~LibrarySession() { stop(); }

}  // namespace sk
