#include "core/watch.h"

namespace qorv::core {

// The watches of one io context and the timer that looks at them; a list
// linked through the watches themselves, so setting and dropping one costs
// no allocation.
class Watches final : public asio::execution_context::service {
 public:
  using key_type = Watches;
  static inline asio::execution_context::id id;

  // Every context of the engine is an io_context.
  explicit Watches(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), timer_(static_cast<asio::io_context&>(ctx)) {}

  void Add(Watch& w) {
    w.after_ = head_;
    w.prev_ = nullptr;
    if (head_) head_->prev_ = &w;
    head_ = &w;
    w.linked_ = true;
    if (!ticking_) Tick();
  }

  void Remove(Watch& w) {
    if (!w.linked_) return;
    if (w.prev_) w.prev_->after_ = w.after_;
    else head_ = w.after_;
    if (w.after_) w.after_->prev_ = w.prev_;
    w.prev_ = w.after_ = nullptr;
    w.linked_ = false;
  }

 private:
  // Coroutines torn down with the context drop their watches after this.
  void shutdown() override {
    while (head_) Remove(*head_);
  }

  void Tick() {
    ticking_ = true;
    timer_.expires_after(std::chrono::seconds(1));
    timer_.async_wait([this](std::error_code ec) {
      ticking_ = false;
      if (ec) return;
      Sweep();
      if (head_) Tick();
    });
  }

  void Sweep() {
    const auto now = std::chrono::steady_clock::now();
    for (Watch* w = head_; w;) {
      Watch* after = w->after_;
      if (now >= w->next_) {
        if (w->due_()) {
          w->next_ = now + w->period_;
        } else {
          w->expired_ = true;
          Remove(*w);
        }
      }
      w = after;
    }
  }

  asio::steady_timer timer_;
  Watch* head_ = nullptr;
  bool ticking_ = false;
};

Watch::Watch(asio::any_io_executor ex, std::chrono::steady_clock::duration period, std::function<bool()> due)
    : owner_(asio::use_service<Watches>(asio::query(ex, asio::execution::context))),
      period_(period),
      next_(std::chrono::steady_clock::now() + period),
      due_(std::move(due)) {
  owner_.Add(*this);
}

Watch::~Watch() { owner_.Remove(*this); }

}  // namespace qorv::core
