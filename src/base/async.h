// Coroutines and the threads they run on.
//
// One I/O thread runs every `Task`, so tasks never race with each other and must never block. Work that
// blocks (files, SQLite, a lock held across either) goes to a worker through `run_blocking`; blocking code
// waits for a task through `block_on`. A task starts when it is awaited, so what it takes by reference must
// live until then; a lambda that is a coroutine must not capture. Cancellation is by `std::stop_token`.
//
// A task's frame comes from the freed frames the I/O thread keeps (`BlockCache`, `base/block_cache.h`), by
// size in steps of 64 bytes up to 4 KiB and 256 KiB in all, given back as the thread ends.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

namespace boost::asio {
class io_context;
}

namespace quilvane {

using Job = std::move_only_function<void()>;

/// The I/O thread's context, for the code in `net/` that owns sockets. The thread starts on first use.
boost::asio::io_context& io_context();
bool on_io_thread();
/// Runs `job` on the I/O thread, after the caller has returned if it is that thread.
void post_io(Job job);
/// Runs `job` on a worker. Workers come and go with the load, so jobs may wait for each other.
void post_blocking(Job job);

/// Set once, early: what every thread that runs tasks or blocking work (the I/O thread, each worker, and
/// any other long-lived thread that calls `prepare_thread`) does first. The crash handler gives each its
/// signal stack this way.
void set_thread_preparation(void (*prepare)());
void prepare_thread();

namespace async_detail {

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct PromiseValue {
  std::optional<T> value;
  void return_value(T result) { value.emplace(std::move(result)); }
};

template <>
struct PromiseValue<void> {
  void return_void() {}
};

/// A coroutine frame, from a cache of freed frames of the thread's own, by size in steps of 64 bytes: a
/// request makes and frees tens of frames, each in a few sizes. A frame may be freed on another thread than
/// the one that made it; it goes to the cache of the thread that frees it.
void* allocate_frame(std::size_t size);
void free_frame(void* frame, std::size_t size) noexcept;

/// Posts a task to the I/O thread and waits for it.
void run_and_wait(std::move_only_function<void(Job done)> start);

}  // namespace async_detail

template <class T = void>
class [[nodiscard]] Task {
 public:
  struct promise_type : async_detail::PromiseValue<T> {
    struct ResumeAwaiter : std::suspend_always {
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> done) noexcept {
        return done.promise().awaiter;
      }
    };

    std::coroutine_handle<> awaiter;
    /// What the body threw, thrown again to the awaiter, so that one failing task never ends the process.
    std::exception_ptr thrown;

    static void* operator new(std::size_t size) { return async_detail::allocate_frame(size); }
    static void operator delete(void* frame, std::size_t size) noexcept {
      async_detail::free_frame(frame, size);
    }

    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    ResumeAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { thrown = std::current_exception(); }
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~Task() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
    handle_.promise().awaiter = awaiter;
    return handle_;
  }
  T await_resume() {
    if (handle_.promise().thrown) std::rethrow_exception(handle_.promise().thrown);
    if constexpr (!std::is_void_v<T>) return std::move(*handle_.promise().value);
  }

 private:
  explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}

  std::coroutine_handle<promise_type> handle_;
};

/// Starts a task that nobody waits for. May be called on any thread. What it throws is logged and dropped.
void spawn(Task<> task);

/// Awaits an operation that reports through a callback: `start` is handed a `done(T)`, to be called exactly
/// once, on the I/O thread, and not before `start` has returned.
template <class T = std::monostate, class Start>
auto await_callback(Start start) {
  struct Awaiter {
    Start start;
    std::optional<T> value;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> task) {
      start([this, task](auto&&... result) {
        value.emplace(std::forward<decltype(result)>(result)...);
        task.resume();
      });
    }
    T await_resume() { return std::move(*value); }
  };
  return Awaiter{std::move(start), std::nullopt};
}

/// Runs `work` on a worker and resumes with its result, or throws what it threw.
template <class Work, class T = std::invoke_result_t<Work&>>
Task<T> run_blocking(Work work) {
  std::optional<async_detail::Stored<T>> result;
  std::exception_ptr thrown;
  co_await await_callback([&](auto done) {
    post_blocking([&, done] {
      try {
        if constexpr (std::is_void_v<T>) {
          work();
        } else {
          result.emplace(work());
        }
      } catch (...) {
        thrown = std::current_exception();
      }
      post_io(done);
    });
  });
  if (thrown) std::rethrow_exception(thrown);
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

/// Runs a task to its end and gives its result. For any thread but the I/O thread.
template <class T>
T block_on(Task<T> task) {
  std::optional<async_detail::Stored<T>> result;
  std::exception_ptr thrown;
  const auto run = [](Task<T> task, decltype(result)& result, std::exception_ptr& thrown,
                      Job done) -> Task<> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await Task<T>(std::move(task));
      } else {
        result.emplace(co_await Task<T>(std::move(task)));
      }
    } catch (...) {
      thrown = std::current_exception();
    }
    done();
  };
  async_detail::run_and_wait([&](Job done) { spawn(run(std::move(task), result, thrown, std::move(done))); });
  if (thrown) std::rethrow_exception(thrown);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

/// Resumes after `delay` with true, or as soon as `stop` is requested with false.
Task<bool> sleep_for(std::chrono::milliseconds delay, std::stop_token stop = {});

}  // namespace quilvane
