#include "convert/chat_tool_calls.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"

namespace quilvane {
namespace {

constexpr std::uint64_t kWhitespaceLimit = 500;

void count_whitespace(std::string_view piece, std::uint64_t& run) {
  while (!piece.empty()) {
    const Utf8Char next = decode_utf8(piece);
    run = is_white_space(next.code_point) ? run + 1 : 0;
    piece.remove_prefix(next.size);
  }
}

void argument_delta(AnthropicEventWriter& writer, std::string& out, std::uint32_t index,
                    std::string_view piece) {
  writer.delta(out, index, "input_json_delta", "partial_json", piece);
}

}  // namespace

std::uint64_t ChatToolCallTracker::place(const ChatToolFragment& fragment) const {
  if (fragment.index) return *fragment.index;
  const std::uint64_t last = calls_.empty() ? 0 : calls_.rbegin()->first;
  if (fragment.id && !fragment.id->empty()) {
    for (const auto& [index, call] : calls_) {
      if (call.id == *fragment.id) return index;
    }
    return calls_.empty() ? 0 : last + 1;
  }
  return last;
}

void ChatToolCallTracker::start(Call& call, AnthropicEventWriter& writer, std::string& out) {
  call.started = true;
  writer.start_block(out, call.block_index,
                     JsonObject{{"type", "tool_use"}, {"id", call.id}, {"name", call.name}});
  open_.push_back(call.block_index);
}

void ChatToolCallTracker::accept(const std::vector<ChatToolFragment>& fragments, AnthropicEventWriter& writer,
                                 std::string& out) {
  for (const ChatToolFragment& fragment : fragments) {
    const std::uint64_t key = place(fragment);
    auto [entry, fresh] = calls_.try_emplace(key);
    Call& call = entry->second;
    if (fresh) call.block_index = writer.allocate_index();
    if (call.aborted) continue;
    if (fragment.id) call.id = *fragment.id;
    if (fragment.name) call.name = *fragment.name;

    const bool starts_now = !call.started && !call.id.empty() && !call.name.empty();
    std::string flushed;
    if (starts_now) flushed = std::exchange(call.buffered_arguments, {});

    std::optional<std::string_view> piece;
    if (fragment.arguments) {
      count_whitespace(*fragment.arguments, call.whitespace_run);
      if (call.whitespace_run >= kWhitespaceLimit) {
        log::warn("[Copilot] 检测到无限空白 bug (tool: {}), 中止此 tool call 流", call.name);
        call.aborted = true;
      } else if (call.started || starts_now) {
        piece = *fragment.arguments;
      } else {
        call.buffered_arguments += *fragment.arguments;
      }
    }

    if (starts_now) start(call, writer, out);
    if (!flushed.empty()) argument_delta(writer, out, call.block_index, flushed);
    if (piece) argument_delta(writer, out, call.block_index, *piece);
  }
}

void ChatToolCallTracker::finish(AnthropicEventWriter& writer, std::string& out) {
  std::vector<std::pair<std::uint64_t, Call*>> late;
  for (auto& [index, call] : calls_) {
    if (!call.started && (!call.buffered_arguments.empty() || !call.id.empty() || !call.name.empty())) {
      late.emplace_back(index, &call);
    }
  }
  std::ranges::sort(late, {}, [](const auto& entry) { return entry.second->block_index; });
  for (auto& [index, call] : late) {
    if (call->id.empty()) call->id = fmt::format("tool_call_{}", index);
    if (call->name.empty()) call->name = "unknown_tool";
    start(*call, writer, out);
    const std::string arguments = std::exchange(call->buffered_arguments, {});
    if (!arguments.empty()) argument_delta(writer, out, call->block_index, arguments);
  }
  std::ranges::sort(open_);
  for (const std::uint32_t index : open_) writer.stop_block(out, index);
  open_.clear();
}

}  // namespace quilvane
