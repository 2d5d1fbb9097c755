// The commands the front end calls by name: declared once, matched exactly and without allocating.
//
//   table.sync("delete_provider", &delete_provider, "app", "id");
//   table.async("get_usage_summary", &get_usage_summary, "startDate", "endDate");
//
// A handler's parameters decide what it is handed. A non-const reference is injected: `AppHandle&`, the
// calling window (`CallingWindow&`), the command's gatherer of what it left undone (`LeftUndone&`), the
// handle its reads and writes of files are made by (`Files&`: a command that writes the tools' files is
// handed the laid-over plan's, any other one of no plan), or a managed state (`AppState&`, ...) looked up by
// its type. Any other
// parameter is read from the call's arguments under the next key given, in order; `std::optional<T>` may be
// left out or null. A handler answers a value, `Result<T>` or `Result<T, std::string>`, or a `Task` of one.
// A sync command runs on the main thread; an async one runs on a worker, or on the I/O thread when it
// answers a `Task`.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/async.h"
#include "base/left_undone.h"
#include "base/record.h"
#include "commands/command_shapes.h"
#include "model/core_events.h"
#include "platform/write_plan.h"
#include "shell/ipc.h"
#include "shell/shell.h"

namespace quilvane {

/// The states that the application registers once at set-up and that commands are handed by reference.
class ManagedStates {
 public:
  template <class T>
  void manage(T& state) {
    states_[std::type_index(typeid(T))] = &state;
  }
  template <class T>
  T* find() const {
    const auto found = states_.find(std::type_index(typeid(T)));
    return found == states_.end() ? nullptr : static_cast<T*>(found->second);
  }

 private:
  std::unordered_map<std::type_index, void*> states_;
};

/// The running application, as a command sees it.
struct AppHandle {
  Shell& shell;
  ManagedStates& states;
  /// Builds the tray menu anew from what is stored; set by the application once the tray exists.
  std::function<void()> refresh_tray_menu;
  /// The same, telling why a menu could not be built.
  std::function<Result<>()> rebuild_tray_menu;

  void emit(std::string_view event, const Json& payload) const { shell.emit(event, payload); }
  /// One of the core's events (`model/core_events.h`), with its payload.
  template <class Payload>
  void emit(CoreEvent<Payload> event, const Payload& payload) const {
    shell.emit(event.name, to_json(payload));
  }
};

/// The window whose page made the call.
struct CallingWindow {
  std::string label;
};

namespace command_detail {

template <class T>
struct Signature : Signature<decltype(&T::operator())> {};
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Return = R;
  using Params = std::tuple<A...>;
};
template <class R, class... A>
struct Signature<R (&)(A...)> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> : Signature<R (*)(A...)> {};

template <class P>
inline constexpr bool is_injected =
    std::is_lvalue_reference_v<P> && !std::is_const_v<std::remove_reference_t<P>>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Inner = T;
};

template <class T>
struct IsTask : std::false_type {};
template <class T>
struct IsTask<Task<T>> : std::true_type {
  using Inner = T;
};

template <class T>
struct IsResult : std::false_type {};
template <class T, class E>
struct IsResult<std::expected<T, E>> : std::true_type {
  using Value = T;
};

template <class Tuple>
constexpr std::size_t count_arguments() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return (std::size_t{0} + ... + (is_injected<std::tuple_element_t<I, Tuple>> ? 0 : 1));
  }(std::make_index_sequence<std::tuple_size_v<Tuple>>());
}

/// A failure as the window is told it (see base/told.h), as JSON text.
struct Failure {
  std::string json;
};

/// What a call answers: JSON text, or the failure.
using Answer = Result<std::string, Failure>;

Failure failure_of(const AppError& error);
Failure failure_of(std::string_view error);

template <class T>
std::string answer_text(const T& value) {
  if constexpr (std::is_same_v<T, Json>) {
    return write_json(value);
  } else {
    return write_json(to_json(value));
  }
}

template <class R>
Answer to_answer(R&& returned) {
  using Value = std::remove_cvref_t<R>;
  if constexpr (IsResult<Value>::value) {
    if (!returned) return fail(failure_of(returned.error()));
    if constexpr (std::is_void_v<typename IsResult<Value>::Value>) {
      return std::string("null");
    } else {
      return answer_text(*returned);
    }
  } else {
    return answer_text(returned);
  }
}

/// Everything a handler can be handed for one call.
struct CallScope {
  std::string_view command;
  const IpcPayload& payload;
  AppHandle& app;
  CallingWindow window;
  /// The command's gatherer, which lives until its answer.
  LeftUndone& undone;
  /// The handle of the plan the command runs under.
  Files& files;
  /// `IpcInvocation::repeated_key`: the argument it lies in cannot be read.
  std::span<const std::string> repeated_key = {};
};

Result<const Json*, std::string> argument_value(const CallScope& scope, std::string_view key, bool optional);
std::string invalid_argument(const CallScope& scope, std::string_view key, std::string_view detail);
std::string state_not_managed(std::string_view key, std::string_view command);

/// The key an injected state is reported under: `T::kStateKey` if it has one.
template <class T>
constexpr std::string_view state_key() {
  if constexpr (requires { T::kStateKey; }) {
    return T::kStateKey;
  } else {
    return "state";
  }
}

template <class P>
auto obtain(const CallScope& scope, std::string_view key) {
  using Bare = std::remove_cvref_t<P>;
  if constexpr (is_injected<P>) {
    using Out = Result<std::reference_wrapper<Bare>, std::string>;
    if constexpr (std::is_same_v<Bare, AppHandle>) {
      return Out(std::ref(scope.app));
    } else if constexpr (std::is_same_v<Bare, CallingWindow>) {
      return Out(std::ref(const_cast<CallingWindow&>(scope.window)));
    } else if constexpr (std::is_same_v<Bare, LeftUndone>) {
      return Out(std::ref(scope.undone));
    } else if constexpr (std::is_same_v<Bare, Files>) {
      return Out(std::ref(scope.files));
    } else {
      Bare* state = scope.app.states.find<Bare>();
      if (!state) return Out(fail(state_not_managed(state_key<Bare>(), scope.command)));
      return Out(std::ref(*state));
    }
  } else {
    using Out = Result<Bare, std::string>;
    const auto value = argument_value(scope, key, IsOptional<Bare>::value);
    if (!value) return Out(fail(value.error()));
    if constexpr (IsOptional<Bare>::value) {
      if (*value == nullptr) return Out(Bare());
      auto read = from_json<typename IsOptional<Bare>::Inner>(**value);
      if (!read) return Out(fail(invalid_argument(scope, key, read.error())));
      return Out(Bare(std::move(*read)));
    } else {
      auto read = from_json<Bare>(**value);
      if (!read) return Out(fail(invalid_argument(scope, key, read.error())));
      return Out(std::move(*read));
    }
  }
}

/// Obtains the parameters in declaration order, stopping at the first failure.
template <class P>
using Stored = std::conditional_t<is_injected<P>, std::reference_wrapper<std::remove_reference_t<P>>,
                                  std::remove_cvref_t<P>>;

template <class Params>
struct Obtained;
template <class... P>
struct Obtained<std::tuple<P...>> {
  using Values = std::tuple<Stored<P>...>;

  static Result<Values, std::string> get(const CallScope& scope, const std::string_view* keys) {
    std::tuple<std::optional<Stored<P>>...> slots;
    std::optional<std::string> failure;
    std::size_t next_key = 0;
    const auto one = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
      if (failure) return;
      using Param = std::tuple_element_t<I, std::tuple<P...>>;
      std::string_view key;
      if constexpr (!is_injected<Param>) key = keys[next_key++];
      auto got = obtain<Param>(scope, key);
      if (!got) {
        failure = std::move(got).error();
        return;
      }
      std::get<I>(slots).emplace(std::move(*got));
    };
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (one(std::integral_constant<std::size_t, I>()), ...);
    }(std::index_sequence_for<P...>());
    if (failure) return fail(std::move(*failure));
    return std::apply([](auto&... slot) { return Values(std::move(*slot)...); }, slots);
  }
};

}  // namespace command_detail

class CommandTable {
 public:
  enum class Kind { Sync, Async };

  /// Commands keep a reference to their table, which therefore never moves.
  CommandTable() = default;
  explicit CommandTable(void (*fill)(CommandTable&)) { fill(*this); }
  CommandTable(const CommandTable&) = delete;
  CommandTable& operator=(const CommandTable&) = delete;

  template <class Handler, class... Keys>
  void sync(std::string_view name, Handler handler, Keys... keys) {
    add(name, Kind::Sync, std::move(handler), keys...);
  }
  template <class Handler, class... Keys>
  void async(std::string_view name, Handler handler, Keys... keys) {
    add(name, Kind::Async, std::move(handler), keys...);
  }

  /// Runs the named command, or answers false when there is none (the call is then left unanswered).
  bool dispatch(IpcInvocation& call, AppHandle& app) const;

  /// Waits until no async command is running, or `limit` has passed; true when none is.
  bool wait_until_idle(std::chrono::milliseconds limit) const;

  /// The names, in no particular order.
  std::vector<std::string_view> names() const;

  /// A command's arguments and answer as TypeScript types (see commands/command_shapes.h).
  struct Shape {
    std::string_view name;
    std::string arguments;
    std::string answer;
  };
  /// Sorted by name; the records met are added to `types`.
  std::vector<Shape> shapes(command_shapes::Types& types) const;
  std::size_t size() const { return entries_.size(); }

 private:
  using Run = std::function<void(IpcInvocation&&, AppHandle&)>;

  struct Entry {
    std::string_view name;
    Kind kind;
    Run run;
    std::vector<std::string_view> keys = {};
    std::string (*arguments)(command_shapes::Types&, std::span<const std::string_view>) = nullptr;
    std::string (*answer)(command_shapes::Types&) = nullptr;
  };

  template <class Handler, class... Keys>
  void add(std::string_view name, Kind kind, Handler handler, Keys... keys);
  void insert(Entry entry);

  /// The async commands between their dispatch and their answer. Each holds it, because the last one ends
  /// on its own thread after its answer, when whoever waited for the answer may have destroyed the table.
  struct RunningCount {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
  };

  /// Counts an async command from its dispatch to its answer.
  class Running {
   public:
    explicit Running(const CommandTable& table);
    Running(Running&& other) noexcept : count_(std::move(other.count_)) {}
    Running& operator=(Running&&) = delete;
    ~Running();

   private:
    std::shared_ptr<RunningCount> count_;
  };

  /// Sorted by length, then by bytes.
  std::vector<Entry> entries_;
  std::shared_ptr<RunningCount> running_ = std::make_shared<RunningCount>();
};

namespace command_detail {

/// Answers the call; a success with what its command went on without that the handler did not take (`named`)
/// beside its value.
void answer(IpcResponder& responder, const Answer& answer, const std::vector<Warning>& named = {});
/// Whether the command table marks the command as one that writes the tools' files.
bool writes_tool_files(std::string_view command);

template <class T>
T& unwrap(std::reference_wrapper<T>& value) {
  return value.get();
}
template <class T>
T&& unwrap(T& value) {
  return std::move(value);
}

/// Reads the arguments and runs the handler; a `Task` is handed back unawaited.
template <class Handler, std::size_t N>
auto call(const Handler& handler, const std::array<std::string_view, N>& keys, const CallScope& scope) {
  using Sig = Signature<Handler>;
  using Return = typename Sig::Return;
  auto values = Obtained<typename Sig::Params>::get(scope, keys.data());
  if constexpr (IsTask<Return>::value) {
    using Out = std::optional<Return>;
    struct Started {
      Out task;
      std::optional<std::string> failure;
    };
    if (!values) return Started{std::nullopt, std::move(values).error()};
    return Started{std::apply([&](auto&... value) { return handler(unwrap(value)...); }, *values),
                   std::nullopt};
  } else {
    if (!values) return Answer(fail(failure_of(values.error())));
    if constexpr (std::is_void_v<Return>) {
      std::apply([&](auto&... value) { handler(unwrap(value)...); }, *values);
      return Answer(std::string("null"));
    } else {
      return to_answer(std::apply([&](auto&... value) { return handler(unwrap(value)...); }, *values));
    }
  }
}

/// Runs the task and answers, with what was named to the command's gatherer that the task did not take: the
/// gatherer, which the task was handed, lives until then.
template <class T>
Task<> answer_task(Task<T> task, IpcResponder responder, std::unique_ptr<LeftUndone> undone) {
  Answer answered = std::string("null");
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
  } else {
    answered = to_answer(co_await std::move(task));
  }
  answer(responder, answered, undone->take());
}

}  // namespace command_detail

template <class Handler, class... Keys>
void CommandTable::add(std::string_view name, Kind kind, Handler handler, Keys... keys) {
  using namespace command_detail;
  using Sig = Signature<Handler>;
  using Return = typename Sig::Return;
  static_assert(count_arguments<typename Sig::Params>() == sizeof...(Keys),
                "give one key for each parameter that is not injected");
  std::array<std::string_view, sizeof...(Keys)> key_list{std::string_view(keys)...};

  Run run = [this, handler = std::move(handler), key_list, kind, name](IpcInvocation&& call, AppHandle& app) {
    const auto run_here = [&handler, &key_list, name](IpcInvocation& call, AppHandle& app) {
      // Every command gathers what its steps go on without: what the handler does not take itself is
      // answered beside its value.
      auto undone = std::make_unique<LeftUndone>();
      const auto scope = [&](Files& files) {
        return CallScope{name,  call.args,        app, CallingWindow{call.window_label}, *undone,
                         files, call.repeated_key};
      };
      if constexpr (IsTask<Return>::value) {
        // A task is under no plan: its handle, which holds none, outlives it.
        static Files no_plan;
        auto started = command_detail::call(handler, key_list, scope(no_plan));
        if (started.failure) {
          call.responder.answer_raw_failure(failure_of(*started.failure).json);
          return;
        }
        spawn(answer_task(std::move(*started.task), std::move(call.responder), std::move(undone)));
      } else {
        const auto handled = [&](Files& files) {
          return command_detail::call(handler, key_list, scope(files));
        };
        // A command that writes the tools' files lays each write over the file as it is then: what it read
        // of them is kept for as long as it runs.
        Files no_plan;
        const Answer answered =
            writes_tool_files(name) ? WritePlan::laid_over().run(handled) : handled(no_plan);
        answer(call.responder, answered, undone->take());
      }
    };
    if (kind == Kind::Sync) {
      run_here(call, app);
      return;
    }
    // The count ends when the call is answered, whichever thread answers it.
    auto running = std::make_shared<Running>(*this);
    call.responder = IpcResponder([running, answer = std::move(call.responder)](
                                      bool ok, std::string text, std::string warnings) mutable {
      if (ok) {
        answer.succeed(std::move(text), std::move(warnings));
      } else {
        answer.answer_raw_failure(std::move(text));
      }
    });
    if constexpr (IsTask<Return>::value) {
      // The task itself runs on the I/O thread; reading the arguments first costs next to nothing.
      post_io([run_here, call = std::move(call), &app]() mutable { run_here(call, app); });
    } else {
      post_blocking([run_here, call = std::move(call), &app]() mutable { run_here(call, app); });
    }
  };
  insert(Entry{name, kind, std::move(run), std::vector<std::string_view>(key_list.begin(), key_list.end()),
               &command_shapes::Arguments<typename Sig::Params>::describe, &command_shapes::ts<Return>});
}

}  // namespace quilvane
