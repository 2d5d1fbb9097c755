/*
 * Stores the registered commands, finds one by name for a call, and counts the async ones still
 * running. dispatch() hands the call to its entry's runner, which reads arguments through
 * argument_value() and replies through answer() or a raw failure. insert() and dispatch() depend
 * on the same ordering of entries_, and wait_until_idle() watches the count that Running raises
 * and lowers.
 */
#include "commands/command_table.h"

#include <algorithm>

#include "base/told.h"
#include "commands/command_effects.h"

namespace quilvane {

namespace command_detail {

Failure failure_of(const AppError& error) { return {write_json(told_failure(error))}; }

Failure failure_of(std::string_view error) { return {write_json(told_failure(error))}; }

Result<const Json*, std::string> argument_value(const CallScope& scope, std::string_view key, bool optional) {
  // Tested first because std::get<Json> throws when the payload holds bytes; even an optional
  // argument is refused here.
  if (std::holds_alternative<IpcBytes>(scope.payload)) {
    return fail(invalid_argument(
        scope, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    scope.command, key)));
  }
  const JsonObject* object = std::get<Json>(scope.payload).if_object();
  const Json* value = object ? object->if_contains(key) : nullptr;
  // The value holds only the last of a repeated key; the text the caller sent does not read as one value.
  if (value && !scope.repeated_key.empty() && scope.repeated_key.front() == key) {
    // front() is the argument the repetition lies in, back() the key named in the message; other
    // arguments of the call can still be read.
    return fail(invalid_argument(scope, key, fmt::format("duplicate field `{}`", scope.repeated_key.back())));
  }
  // Missing and null both become nullptr, which obtain() turns into an empty optional; a required
  // argument's null is passed on to from_json.
  if (optional) return value && !value->is_null() ? value : nullptr;
  if (!value) {
    return fail(
        invalid_argument(scope, key, fmt::format("command {} missing required key {}", scope.command, key)));
  }
  return value;
}

std::string invalid_argument(const CallScope& scope, std::string_view key, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, scope.command, detail);
}

std::string state_not_managed(std::string_view key, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. The state must be registered with the application "
      "before "
      "a command that uses it is called.",
      key, command);
}

bool writes_tool_files(std::string_view command) {
  // A name not in the list counts as writing nothing. kWritesBoth is 3, and 3 & 2 is nonzero, so
  // it qualifies; kWritesDatabase gives 1 & 2 = 0.
  return (command_writes(command).value_or(kWritesNothing) & kWritesToolFiles) != 0;
}

void answer(IpcResponder& responder, const Answer& answer, const std::vector<Warning>& named) {
  if (answer) {
    responder.succeed(*answer, named.empty() ? std::string() : write_json(to_json(named)));
  } else {
    responder.answer_raw_failure(answer.error().json);
  }
}

}  // namespace command_detail

namespace {

bool entry_before(std::string_view a, std::string_view b) {
  // "zoo" sorts before "apply", so names of one length stand together, which dispatch() needs for
  // its search.
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

}  // namespace

void CommandTable::insert(Entry entry) {
  const auto place =
      std::lower_bound(entries_.begin(), entries_.end(), entry.name,
                       [](const Entry& e, std::string_view name) { return entry_before(e.name, name); });
  if (place != entries_.end() && place->name == entry.name) {
    // Two commands of one name is a mistake in the program, found by the first test that builds the table.
    std::fprintf(stderr, "command %.*s is registered twice\n", static_cast<int>(entry.name.size()),
                 entry.name.data());
    std::abort();
  }
  // The entry keeps only a view of its name, whose text must outlive the table.
  entries_.insert(place, std::move(entry));
}

bool CommandTable::dispatch(IpcInvocation& call, AppHandle& app) const {
  const std::string_view name = call.command;
  // Length first: a name whose length no command has is refused without reading its bytes.
  auto first = std::lower_bound(entries_.begin(), entries_.end(), name.size(),
                                [](const Entry& e, std::size_t size) { return e.name.size() < size; });
  for (; first != entries_.end() && first->name.size() == name.size(); ++first) {
    if (first->name == name) {
      // The runner takes the call by move, so neither call nor name may be read afterwards.
      first->run(std::move(call), app);
      return true;
    }
  }
  return false;
}

CommandTable::Running::Running(const CommandTable& table) : count_(table.running_) {
  const std::lock_guard lock(count_->mutex);
  ++count_->count;
}

CommandTable::Running::~Running() {
  // Null after a move, so a moved-from Running does not lower the count a second time.
  if (!count_) return;
  const std::lock_guard lock(count_->mutex);
  --count_->count;
  count_->changed.notify_all();
}

bool CommandTable::wait_until_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(running_->mutex);
  return running_->changed.wait_for(lock, limit, [this] { return running_->count == 0; });
}

std::vector<std::string_view> CommandTable::names() const {
  std::vector<std::string_view> names;
  names.reserve(entries_.size());
  for (const Entry& entry : entries_) names.push_back(entry.name);
  return names;
}

std::vector<CommandTable::Shape> CommandTable::shapes(command_shapes::Types& types) const {
  std::vector<const Entry*> sorted;
  for (const Entry& entry : entries_) sorted.push_back(&entry);
  // Sorts pointers, since entries_ must keep its length order for dispatch().
  std::ranges::sort(sorted, {}, &Entry::name);
  std::vector<Shape> out;
  for (const Entry* entry : sorted) {
    // Braces evaluate left to right: the arguments are described in the Read way, which is set
    // back to Written before the answer.
    out.push_back({entry->name, entry->arguments(types, entry->keys), entry->answer(types)});
  }
  return out;
}

}  // namespace quilvane
