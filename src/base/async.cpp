#include "base/async.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <new>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <pthread.h>

#include "base/block_cache.h"
#include "base/log.h"

namespace quilvane {
namespace {

void release_frame(void* frame, std::size_t size) { ::operator delete(frame, size); }

/// The frames a thread has freed, kept for its next ones: what one thread keeps at most, in all sizes
/// together, is 256 KB.
using FrameCache = BlockCache<64, 64, 256 << 10, release_frame>;

using Frames = ThreadCache<FrameCache>;

thread_local bool is_io_thread = false;
std::atomic<void (*)()> thread_preparation = nullptr;

/// Threads that are started when every other is busy and end after a while without work.
class WorkerPool {
 public:
  void post(Job job) {
    const std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() <= idle_ || workers_ == kMaxWorkers) {
      wake_.notify_one();
    } else {
      ++workers_;
      std::thread([this] { work(); }).detach();
    }
  }

 private:
  static constexpr std::size_t kMaxWorkers = 256;
  static constexpr std::chrono::seconds kLinger{10};

  void work() {
    pthread_setname_np(pthread_self(), "worker");
    prepare_thread();
    while (Job job = next_job()) job();
  }

  Job next_job() {
    std::unique_lock lock(mutex_);
    ++idle_;
    const bool found = wake_.wait_for(lock, kLinger, [this] { return !jobs_.empty(); });
    --idle_;
    if (!found) {
      --workers_;
      return nullptr;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
};

/// A coroutine that owns itself.
struct Detached {
  struct promise_type {
    Detached get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() noexcept {
      try {
        throw;
      } catch (const std::exception& error) {
        log::error("[Async] a task ended by an exception: {}", error.what());
      } catch (...) {
        log::error("[Async] a task ended by an exception");
      }
    }
  };
};

Detached run_detached(Task<> task) { co_await task; }

}  // namespace

// The context and the pool are never destroyed: their threads run until the process ends.
boost::asio::io_context& io_context() {
  static boost::asio::io_context* const context = [] {
    auto* created = new boost::asio::io_context(1);
    std::thread([created] {
      is_io_thread = true;
      pthread_setname_np(pthread_self(), "io");
      prepare_thread();
      const auto keep_running = boost::asio::make_work_guard(*created);
      created->run();
    }).detach();
    return created;
  }();
  return *context;
}

void post_blocking(Job job) {
  static WorkerPool* const pool = new WorkerPool;
  pool->post(std::move(job));
}

bool on_io_thread() { return is_io_thread; }

void set_thread_preparation(void (*prepare)()) { thread_preparation.store(prepare); }

void prepare_thread() {
  if (const auto prepare = thread_preparation.load()) prepare();
}

void post_io(Job job) { boost::asio::post(io_context(), std::move(job)); }

void spawn(Task<> task) {
  post_io([task = std::move(task)]() mutable { run_detached(std::move(task)); });
}

void* async_detail::allocate_frame(std::size_t size) {
  const std::size_t rounded = FrameCache::size_of(size);
  if (rounded > FrameCache::kStep * FrameCache::kSizes) return ::operator new(size);
  if (void* frame = Frames::take(rounded, rounded)) return frame;
  return ::operator new(rounded);
}

void async_detail::free_frame(void* frame, std::size_t size) noexcept {
  const std::size_t rounded = FrameCache::size_of(size);
  if (rounded > FrameCache::kStep * FrameCache::kSizes) return ::operator delete(frame, size);
  if (!Frames::keep(frame, rounded, rounded)) ::operator delete(frame, rounded);
}

void async_detail::run_and_wait(std::move_only_function<void(Job)> start) {
  if (on_io_thread()) throw std::logic_error("block_on would stop the I/O thread for ever");
  std::promise<void> finished;
  const std::future<void> future = finished.get_future();
  start([finished = std::move(finished)]() mutable { finished.set_value(); });
  future.wait();
}

Task<bool> sleep_for(std::chrono::milliseconds delay, std::stop_token stop) {
  constexpr std::chrono::milliseconds kLongest = std::chrono::years(100);
  const auto timer = std::make_shared<boost::asio::steady_timer>(io_context(), std::min(delay, kLongest));
  const std::stop_callback on_stop(stop, [timer] { post_io([timer] { timer->cancel(); }); });
  co_await await_callback<boost::system::error_code>([&](auto done) { timer->async_wait(done); });
  co_return !stop.stop_requested();
}

}  // namespace quilvane
