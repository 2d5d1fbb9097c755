// Any bytes as a session file of each tool's form: the line readers, the head-and-tail reader, the session
// browser's readers and the Gemini CLI chat reader must read or pass over them, never crash, and the line
// reader must account for every byte.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

#include "tools/claude/sessions.h"
#include "tools/codex/sessions.h"
#include "tools/gemini/chat_file.h"
#include "tools/session_scan.h"

namespace {

using namespace quilvane;

void check(bool holds) {
  if (!holds) std::abort();
}

const Path& folder() {
  static const Path made = [] {
    Path path = std::filesystem::temp_directory_path() / ("session-lines-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(path);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(folder(), ignored);
    });
    return path;
  }();
  return made;
}

Path written(std::string_view name, std::string_view text) {
  const Path path = folder() / std::string(name);
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Path lines = written("session.jsonl", text);

  LineReader reader(lines);
  std::optional<std::string> line;
  while (reader.next(line)) check(!line || line->find('\n') == std::string::npos);
  check(!reader.error() && reader.offset() == size);

  if (const auto ends = read_head_and_tail_lines(lines, 10, 30))
    check(ends->head.size() <= 10 && ends->tail.size() <= 30);
  (void)ClaudeSessions::parse_file(lines);
  (void)CodexSessions::parse_file(lines, {});
  (void)CodexSessions::ide_request(text);
  (void)parse_gemini_chat(folder() / "session-1.jsonl", text);
  (void)parse_gemini_chat(folder() / "session-1.json", text);
  return 0;
}
