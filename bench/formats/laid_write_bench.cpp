// What writing a tool's file over the file as it is now costs beside a plain atomic write. A Claude Code
// settings file of 2 KB and of 200 KB is written with no reading kept (the plain write, after the command's
// own read), with the command's reading kept and the file as it was read (every command's write: one more
// read before the rename), and with a hand edit made since the reading (the write laid over the file: both
// texts read as keys, the command's keys set in the file's own text). Run in one go, the three stand side by
// side as ratios.
#include <benchmark/benchmark.h>

#include "formats/file_changes.h"
#include "platform/file_readings.h"
#include "platform/files.h"
#include "platform/own_files.h"
#include "support/bench_home.h"

namespace quilvane {
namespace {

/// A settings file of about `bytes`: the provider's `env` and a long list of permissions.
std::string settings_text(std::int64_t bytes, std::string_view key) {
  std::string allow;
  for (int i = 0; static_cast<std::int64_t>(allow.size()) < bytes; ++i)
    allow += fmt::format("{}\n      \"Bash(npm run task-{}:*)\"", i == 0 ? "" : ",", i);
  return fmt::format(
      "{{\n  \"env\": {{\n    \"ANTHROPIC_BASE_URL\": \"https://relay.example\",\n"
      "    \"ANTHROPIC_AUTH_TOKEN\": \"{}\"\n  }},\n  \"permissions\": {{\n    \"allow\": [{}\n    ]\n  "
      "}}\n}}\n",
      key, allow);
}

enum class Meanwhile { NoReading, Unchanged, HandEdit };

void write_settings(benchmark::State& state, Meanwhile meanwhile) {
  const bench::Folder folder;
  const Path file = folder.path / "settings.json";
  const std::string before = settings_text(state.range(0), "key-before");
  const std::string after = settings_text(state.range(0), "key-after");
  const std::string edited = before.substr(0, before.size() - 2) + ",\n  \"theme\": \"dark\"\n}\n";
  set_change_layer([](const Path& path) { return file_language(path) != FileLanguage::Unknown; },
                   &lay_written_over);
  for (auto _ : state) {
    state.PauseTiming();
    if (!own_files::write_file_atomically(file, before)) state.SkipWithError("the file cannot be written");
    state.ResumeTiming();
    if (meanwhile == Meanwhile::NoReading) {
      if (!read_text_file(file)) state.SkipWithError("the file cannot be read");
      if (!own_files::write_file_atomically(file, after)) state.SkipWithError("the write failed");
      continue;
    }
    const FileReadings readings;
    if (!read_text_file(file)) state.SkipWithError("the file cannot be read");
    if (meanwhile == Meanwhile::HandEdit) {
      state.PauseTiming();
      {
        // The user's edit comes from outside the command's readings.
        if (std::FILE* out = std::fopen(file.c_str(), "w")) {
          std::fwrite(edited.data(), 1, edited.size(), out);
          std::fclose(out);
        }
      }
      state.ResumeTiming();
    }
    if (!own_files::write_file_atomically(file, after)) state.SkipWithError("the write failed");
  }
  set_change_layer({}, {});
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(after.size()));
}

void PlainWrite(benchmark::State& state) { write_settings(state, Meanwhile::NoReading); }
void WriteOverTheFileAsRead(benchmark::State& state) { write_settings(state, Meanwhile::Unchanged); }
void WriteLaidOverAHandEdit(benchmark::State& state) { write_settings(state, Meanwhile::HandEdit); }

BENCHMARK(PlainWrite)->Arg(2 << 10)->Arg(20 << 10)->Arg(200 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(WriteOverTheFileAsRead)->Arg(2 << 10)->Arg(20 << 10)->Arg(200 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(WriteLaidOverAHandEdit)->Arg(2 << 10)->Arg(20 << 10)->Arg(200 << 10)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quilvane
