// A Gemini CLI chat file in either form the tool writes. Older versions keep each chat as one JSON document
// (`session-*.json`) that they rewrite as the chat goes on; newer ones append JSON Lines (`session-*.jsonl`):
// a header line, one line each time a message is written (a message written again under its id replaces the
// earlier one), `{"$set": {...}}` lines that update the header, `{"$rewindTo": id}` lines that take back
// the messages from that id on, and `{"$patch": {...}}` lines that change messages already written (their
// content, their tool calls' results), drop some or reorder them. Both read into the document form, so that
// one reading serves the session browser and the usage import alike. A sub-agent's chat is a file of its own
// in a folder named after its parent's session (`chats/<parent>/<agent>.jsonl`).
#pragma once

#include <string_view>

#include "base/json.h"
#include "base/path.h"
#include "base/result.h"

namespace quilvane {

struct GeminiChat {
  /// The chat as one document: the header's members and, for the JSON Lines form, `messages` as they stand.
  Json document;
  /// Every message the file wrote, each id once in its latest form, rewound ones included: each model turn
  /// among them was a call, whether or not the chat kept it.
  JsonArray written;
  /// The last line of a JSON Lines file is still being written; it is left for the next read.
  bool waiting = false;
};

/// A chat file's name: "session-" and a ".json" or ".jsonl" ending.
bool is_gemini_chat_file_name(std::string_view name);
/// Whether `path` holds the JSON Lines form, by its extension.
bool is_gemini_chat_lines(const Path& path);

/// Reads the text of the file at `path` in the form its extension names. The document form fails with the
/// parser's error; the JSON Lines form passes over lines that do not parse, and never fails.
Result<GeminiChat, std::string> parse_gemini_chat(const Path& path, std::string_view text);

}  // namespace quilvane
