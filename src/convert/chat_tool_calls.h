// Tool calls in a Chat Completions stream, turned into Anthropic tool_use blocks: argument pieces wait until
// a call has both id and name, calls that never got both start at the finish, and a call whose arguments
// run into endless white space is cut off.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "convert/anthropic_events.h"
#include "convert/chat_stream_chunk.h"

namespace quilvane {

class ChatToolCallTracker {
 public:
  /// The fragments of one delta, in order.
  void accept(const std::vector<ChatToolFragment>& fragments, AnthropicEventWriter& writer, std::string& out);
  /// Starts the calls that never started and stops every open tool_use block.
  void finish(AnthropicEventWriter& writer, std::string& out);

  bool saw_tool_call() const { return !calls_.empty(); }

 private:
  struct Call {
    std::string id;
    std::string name;
    std::string buffered_arguments;
    std::uint64_t whitespace_run = 0;
    std::uint32_t block_index = 0;
    bool started = false;
    bool aborted = false;
  };

  // Where a fragment without an index belongs: the call with its id, a new call after the others, or the
  // last call.
  std::uint64_t place(const ChatToolFragment& fragment) const;
  void start(Call& call, AnthropicEventWriter& writer, std::string& out);

  std::map<std::uint64_t, Call> calls_;
  std::vector<std::uint32_t> open_;
};

}  // namespace quilvane
