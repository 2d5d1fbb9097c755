// What a command's write of a tool's file costs under the laid-over plan every command runs, beside the same
// write under no plan. A Claude Code settings file of 2, 20 and 200 KB is read and written with its key
// changed: under no plan (the bytes as given, by one rename); under a laid-over plan with the file as the
// command read it (the plan reads it back before the rename, finds it unchanged and writes the bytes as
// given); and under a laid-over plan with a hand edit made since the reading (the file read back, both texts
// read as keys, the command's change laid over the file's own text, that written). Run in one go, the three
// stand side by side as ratios.
#include <cstdio>

#include <benchmark/benchmark.h>

#include "formats/file_changes.h"
#include "platform/files.h"
#include "platform/own_files.h"
#include "platform/write_plan.h"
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

/// Replaces the file as another program would, outside any plan of ours.
bool write_from_outside(const Path& file, const std::string& text) {
  std::FILE* out = std::fopen(file.c_str(), "w");
  if (!out) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  return std::fclose(out) == 0 && written;
}

enum class Meanwhile { NoPlan, Unchanged, HandEdit };

void write_settings(benchmark::State& state, Meanwhile meanwhile) {
  const bench::Folder folder;
  const Path file = folder.path / "settings.json";
  const std::string before = settings_text(state.range(0), "key-before");
  const std::string after = settings_text(state.range(0), "key-after");
  const std::string edited = before.substr(0, before.size() - 2) + ",\n  \"theme\": \"dark\"\n}\n";
  // As the program plugs it in at its start.
  set_change_layer([](const Path& path) { return file_language(path) != FileLanguage::Unknown; },
                   &lay_written_over);
  // The command: it reads the file, works out its change and writes it. The reason it failed, or none.
  const auto command = [&](Files& files) -> const char* {
    if (!files.read_text_file(file)) return "the file cannot be read";
    if (meanwhile == Meanwhile::HandEdit) {
      state.PauseTiming();
      const bool edited_now = write_from_outside(file, edited);
      state.ResumeTiming();
      if (!edited_now) return "the hand edit cannot be made";
    }
    return files.write_file_atomically(file, after) ? nullptr : "the write failed";
  };
  for (auto _ : state) {
    state.PauseTiming();
    const bool laid = own_files::write_file_atomically(file, before).has_value();
    state.ResumeTiming();
    Files no_plan;
    const char* failed = !laid                            ? "the file cannot be laid"
                         : meanwhile == Meanwhile::NoPlan ? command(no_plan)
                                                          : WritePlan::laid_over().run(command);
    if (failed) {
      state.SkipWithError(failed);
      break;
    }
  }
  // The edit is kept beside the command's change: the write was laid over it, not made over it.
  const auto written = read_text_file(file);
  if (!written || (meanwhile == Meanwhile::HandEdit) != (written->find("\"theme\"") != std::string::npos) ||
      written->find("key-after") == std::string::npos)
    state.SkipWithError("the file does not hold what the write should leave");
  set_change_layer({}, {});
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(after.size()));
}

void PlainWrite(benchmark::State& state) { write_settings(state, Meanwhile::NoPlan); }
void WriteOverTheFileAsRead(benchmark::State& state) { write_settings(state, Meanwhile::Unchanged); }
void WriteLaidOverAHandEdit(benchmark::State& state) { write_settings(state, Meanwhile::HandEdit); }

BENCHMARK(PlainWrite)->Arg(2 << 10)->Arg(20 << 10)->Arg(200 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(WriteOverTheFileAsRead)->Arg(2 << 10)->Arg(20 << 10)->Arg(200 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(WriteLaidOverAHandEdit)->Arg(2 << 10)->Arg(20 << 10)->Arg(200 << 10)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quilvane
