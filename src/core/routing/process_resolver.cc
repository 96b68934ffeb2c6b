/*
 * Tells which program owns a connection by handing queries from coroutines to one worker thread.
 * Find returns a kept answer if it can; otherwise it parks a Waiter under the query's key and
 * queues the key. Run takes the whole queue, calls the lookup with mu_ released, and Answer stores
 * each path and posts it to the parked waiters. mu_ guards the queue, the waiters, the kept
 * answers and stop_.
 */
#include "core/routing/process_resolver.h"

namespace qorv::core {

std::vector<std::string> ProcessLookup::FindAll(std::span<const ProcessQuery> qs) {
  std::vector<std::string> out;
  out.reserve(qs.size());
  for (const auto& q : qs) out.push_back(Find(q));
  return out;
}

// An asker parked on its own executor until the answer is posted there.
struct ProcessResolver::Waiter {
  explicit Waiter(asio::any_io_executor ex) : ex(ex), wake(ex, asio::steady_timer::time_point::max()) {}
  asio::any_io_executor ex;
  asio::steady_timer wake;
  std::string path;
  bool done = false;
};

ProcessResolver::ProcessResolver(std::unique_ptr<ProcessLookup> lookup, Clock now)
    : lookup_(std::move(lookup)), now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {}

ProcessResolver::~ProcessResolver() { Stop(); }

void ProcessResolver::Stop() {
  {
    // The lock must be gone before the join: Run needs it after a lookup to deliver its batch and
    // see stop_. Whoever is still parked afterwards is woken with an empty path.
    std::lock_guard lock(mu_);
    if (stop_) return;
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  queue_.clear();
  for (auto& [key, waiters] : waiting_)
    for (auto& w : waiters) asio::post(w->ex, [w] {
        w->done = true;
        w->wake.cancel();
      });
  waiting_.clear();
}

std::string ProcessResolver::Key(const ProcessQuery& q) {
  std::string k(1, q.network == Network::kTcp ? 't' : 'u');
  if (q.address.is_v4()) {
    auto b = q.address.to_v4().to_bytes();
    k.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    auto b = q.address.to_v6().to_bytes();
    k.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  k.push_back(static_cast<char>(q.port >> 8));
  k.push_back(static_cast<char>(q.port & 0xff));
  return k;
}

std::optional<std::string> ProcessResolver::Kept(const ProcessQuery& q) {
  std::lock_guard lock(mu_);
  auto it = kept_.find(Key(q));
  if (it == kept_.end() || it->second.until <= now_()) return std::nullopt;
  return it->second.path;
}

awaitable<std::string> ProcessResolver::Find(asio::any_io_executor ex, ProcessQuery q) {
  auto w = std::make_shared<Waiter>(ex);
  {
    std::string key = Key(q);
    std::lock_guard lock(mu_);
    if (auto it = kept_.find(key); it != kept_.end() && it->second.until > now_()) co_return it->second.path;
    if (stop_) co_return std::string();
    auto& list = waiting_[key];
    // A non-empty list means the key is already queued or in the running batch, so later askers
    // only join it.
    if (list.empty()) queue_.emplace_back(key, q);
    list.push_back(w);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  wake_.notify_one();
  while (!w->done) co_await w->wake.async_wait(kUse);
  co_return std::move(w->path);
}

void ProcessResolver::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    std::vector<std::string> keys;
    std::vector<ProcessQuery> batch;
    for (auto& [key, q] : queue_) {
      keys.push_back(std::move(key));
      batch.push_back(q);
    }
    queue_.clear();
    lock.unlock();
    std::vector<std::string> paths = lookup_->FindAll(batch);
    // A result shorter than the batch is padded with empty paths, so paths[i] exists for each key.
    paths.resize(batch.size());
    lock.lock();
    for (std::size_t i = 0; i < keys.size(); ++i) Answer(keys[i], paths[i]);
  }
}

void ProcessResolver::Answer(const std::string& key, const std::string& path) {
  const auto now = now_();
  if (kept_.size() >= kMaxKept) {
    std::erase_if(kept_, [&](const auto& kv) { return kv.second.until <= now; });
    // With nothing expired to drop, forgetting everything only costs repeated lookups.
    if (kept_.size() >= kMaxKept) kept_.clear();
  }
  kept_[key] = Entry{path, now + kKeep};
  auto it = waiting_.find(key);
  if (it == waiting_.end()) return;
  for (auto& w : it->second)
    asio::post(w->ex, [w, path] {
      w->path = path;
      w->done = true;
      w->wake.cancel();
    });
  waiting_.erase(it);
}

}  // namespace qorv::core
