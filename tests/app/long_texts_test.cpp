// Every reader and writer of text that another program, another machine or the user wrote, given a megabyte
// of each shape that once cost a reader its stack or its time: it reads it or refuses it, in one pass (no
// matcher that recurses once a character), and what a writer writes reads back as the value it was given.
#include <chrono>
#include <functional>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "base/encoding.h"
#include "base/json_index.h"
#include "base/json_index_view.h"
#include "base/text.h"
#include "convert/chat_to_anthropic_stream.h"
#include "deeplink/deeplink_import.h"
#include "deeplink/link_secrets.h"
#include "formats/env_file.h"
#include "formats/json5_document.h"
#include "formats/toml_document.h"
#include "formats/yaml_sections.h"
#include "formats/yaml_value.h"
#include "net/response_reader.h"
#include "proxy/server/request_reader.h"
#include "support/temp_home.h"
#include "tools/claude/sessions.h"
#include "tools/codex/sessions.h"
#include "tools/gemini/chat_file.h"
#include "tools/session_scan.h"

namespace quilvane {
namespace {

#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// A sanitizer's build runs the readers tens of times slower than the one people run: an eighth of a megabyte,
// with four times the time each, still tells one pass from one that goes over the text again for each
// character, within the time a test has.
constexpr std::size_t kMegabyte = std::size_t{1} << 17;
constexpr double kSanitizerSlowdown = 4;
#else
constexpr std::size_t kMegabyte = std::size_t{1} << 20;
constexpr double kSanitizerSlowdown = 1;
#endif

/// `piece` over and over, to a megabyte.
std::string megabyte_of(std::string_view piece, std::string_view head = "") {
  std::string out(head);
  while (out.size() < kMegabyte) out += piece;
  return out;
}

/// The shapes, each a megabyte: texts that a YAML 1.1 or core resolver tries as a number, a date or a base-60
/// number to their end; nesting; quotes and escapes; lines; characters of more than one byte and bytes of
/// none; and what the link's secret finder walks (addresses, flags, headers).
const std::pair<std::string_view, std::string> kShapes[] = {
    {"1_1_1…", megabyte_of("1_", "1")},
    {"digits", megabyte_of("1")},
    {"1:01:01…", megabyte_of(":01", "1")},
    {"0.1_1_…e+1", megabyte_of("1_", "0.") + "e+1"},
    {"2001-12-14 …", "2001-12-14 " + megabyte_of("1")},
    {"letters", megabyte_of("a")},
    {"[[[…", megabyte_of("[")},
    {"{{{…", megabyte_of("{")},
    {"{a: {a: …", megabyte_of("{a: ")},
    {"- - - …", megabyte_of("- ")},
    {"a:\\n  a:\\n    …",
     [] {
       std::string out;
       for (std::size_t depth = 0; out.size() < kMegabyte; ++depth)
         out += std::string(depth % 2000, ' ') + "a:\n";
       return out;
     }()},
    {"quotes", megabyte_of("\"")},
    {"backslashes", megabyte_of("\\")},
    {"lines", megabyte_of("a = 1\n")},
    {"blank lines", megabyte_of("\n")},
    {"é", megabyte_of("é")},
    {"invalid UTF-8", megabyte_of("\xff")},
    {"comments", megabyte_of("#")},
    {"an address's query", megabyte_of("&key=v", "https://r.test/?")},
    {"flags", megabyte_of("--key ")},
    {"header lines", megabyte_of("Authorization: Bearer k\n")},
    {"placeholders", megabyte_of("${")},
};

/// A reader: what it is given is the shape as it stands and the shape as a value of a document of its kind,
/// plain and quoted.
struct Reader {
  std::string_view name;
  std::function<std::vector<std::string>(const std::string&)> documents;
  std::function<void(const std::string&)> read;
};

std::vector<std::string> as_value(const std::string& shape, std::string_view before, std::string_view after,
                                  std::string_view quote) {
  return {shape, fmt::format("{}{}{}", before, shape, after),
          fmt::format("{}{}{}{}{}", before, quote, shape, quote, after)};
}

std::string request_of(const std::string& shape) {
  return "POST /v1/messages HTTP/1.1\r\nHost: h\r\nX-Long: " + shape +
         "\r\nContent-Length: " + std::to_string(shape.size()) + "\r\n\r\n" + shape;
}

/// Offers the text to a reader of a stream of bytes in pieces, as a socket would, until it is done or
/// refuses.
template <class Put>
void offer(std::string_view bytes, Put put) {
  std::string input;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t piece = std::min<std::size_t>(64 * 1024, bytes.size() - at);
    input.append(bytes.substr(at, piece));
    at += piece;
    const auto taken = put(std::string_view(input));
    if (!taken) return;
    input.erase(0, *taken);
  }
}

const Reader kReaders[] = {
    {"JSON", [](const std::string& s) { return as_value(s, "{\"k\": ", "}", "\""); },
     [](const std::string& text) {
       (void)parse_json(text);
       (void)parse_event_json(text, true);
       (void)index_json(text);
       if (const auto read = IndexedJson::read(text)) (void)read->repeats_a_key();
     }},
    {"JSON5", [](const std::string& s) { return as_value(s, "{k: ", "}", "'"); },
     [](const std::string& text) {
       (void)json5::parse(text);
       if (const auto document = json5::Document::parse(text)) (void)document->print();
     }},
    {"TOML", [](const std::string& s) { return as_value(s, "k = ", "\n", "'''"); },
     [](const std::string& text) {
       if (const auto document = toml::Document::parse(text)) (void)document->to_json(true);
       (void)toml::read_with_toml_plus_plus(text);
     }},
    {"YAML", [](const std::string& s) { return as_value(s, "k: ", "\n", "'"); },
     [](const std::string& text) {
       (void)yaml::parse(yaml::keep_last_sections(text).text);
       (void)yaml::parse_yaml11(text);
       (void)yaml::sections(text);
       (void)yaml::typed_plain_scalar(text);
       (void)yaml::yaml11_plain_scalar(text);
     }},
    {".env", [](const std::string& s) { return as_value(s, "K=", "\n", "\""); },
     [](const std::string& text) {
       (void)env::parse(text);
       (void)env::read_as_dotenv(text);
       (void)env::EnvFile::parse(text).print_checked();
     }},
    {"a link and its secrets",
     [](const std::string& s) {
       return std::vector<std::string>{
           "quilvane://v1/import?resource=provider&app=claude&name=R&endpoint=https://r.test&notes=" +
               percent_encode(s),
           "quilvane://v1/import?resource=provider&app=claude&name=R&endpoint=https://r.test&config=" +
               base64url_encode(s),
           "quilvane://v1/import?resource=provider&app=claude&name=R&endpoint=https://r.test&usageScript=" +
               base64url_encode(s)};
     },
     [](const std::string& url) {
       (void)link_as_shown(url);
       if (const auto request = parse_deeplink_url(url)) (void)review_deeplink(*request);
     }},
    {"a proxied request", [](const std::string& s) { return std::vector<std::string>{s, request_of(s)}; },
     [](const std::string& bytes) {
       proxy::RequestReader reader;
       offer(bytes, [&](std::string_view input) -> std::optional<std::size_t> {
         const std::size_t taken = reader.put(input);
         if (reader.done() || reader.refusal()) return std::nullopt;
         return taken;
       });
     }},
    {"an upstream answer",
     [](const std::string& s) {
       return std::vector<std::string>{
           s, "HTTP/1.1 200 OK\r\nX-Long: " + s + "\r\n\r\n",
           "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
               std::to_string(s.size()) + "\r\n\r\n" + s};
     },
     [](const std::string& bytes) {
       net::ResponseReader reader;
       offer(bytes, [&](std::string_view input) -> std::optional<std::size_t> {
         const auto used = reader.put(input);
         if (!used || reader.done()) return std::nullopt;
         return *used;
       });
     }},
    {"a converted stream",
     [](const std::string& s) { return std::vector<std::string>{s, "data: " + s + "\n\n"}; },
     [](const std::string& bytes) {
       // In the small reads a provider may send, each looked at once.
       ChatToAnthropicStream stream;
       std::string out;
       for (std::size_t at = 0; at < bytes.size(); at += 64)
         stream.feed(std::string_view(bytes).substr(at, 64), out);
       stream.finish(out);
     }},
    {"session lines",
     [](const std::string& s) {
       return std::vector<std::string>{s, "{\"type\":\"user\",\"message\":{\"content\":\"" + s + "\"}}\n",
                                       "{\"type\":\"session_meta\",\"payload\":" + s + "}\n"};
     },
     [](const std::string& text) {
       const test::TempHome home;
       const Path lines = home.write("session.jsonl", text);
       LineReader reader(lines);
       for (std::optional<std::string> line; reader.next(line);) {
       }
       (void)ClaudeSessions::parse_file(lines);
       (void)CodexSessions::parse_file(lines, {});
       (void)CodexSessions::ide_request(text);
       (void)parse_gemini_chat(home / "session-1.json", text);
       (void)parse_gemini_chat(home / "session-1.jsonl", text);
     }},
};

/// A writer: the text it writes for a mapping of the key to the value, and the value that text reads as;
/// an error where it refuses the value.
struct Writer {
  std::string_view name;
  std::function<Result<Json, std::string>(const std::string& key, const std::string& value)> write_and_read;
};

Result<Json, std::string> error(std::string text) { return fail(std::move(text)); }

const Writer kWriters[] = {
    {"JSON",
     [](const std::string& key, const std::string& value) -> Result<Json, std::string> {
       const auto read = parse_json(write_json(Json(JsonObject{{key, value}})));
       if (!read) return error("refused its own text");
       return *read;
     }},
    {"JSON5 member",
     [](const std::string& key, const std::string& value) -> Result<Json, std::string> {
       auto document = json5::Document::parse("{\n  // kept\n  a: 1,\n}\n");
       if (auto set = json5::set_root_member(*document, key, Json(value)); !set) return error(set.error());
       auto printed = document->print_checked();
       if (!printed) return error(printed.error());
       auto read = json5::parse(*printed);
       if (!read) return error(read.error());
       read->as_object().erase("a");
       return *read;
     }},
    {"TOML value",
     [](const std::string& key, const std::string& value) -> Result<Json, std::string> {
       auto document = toml::Document::parse("# kept\na = 1\n");
       if (auto set = document->set({key}, Json(value)); !set) return error(set.error());
       auto printed = document->print_checked();
       if (!printed) return error(printed.error());
       auto read = toml::Document::parse(*printed);
       if (!read) return error(read.error());
       Json values = read->to_json();
       values.as_object().erase("a");
       return values;
     }},
    {"YAML",
     [](const std::string& key, const std::string& value) -> Result<Json, std::string> {
       const Json meant(JsonObject{{key, value}});
       auto read = yaml::parse_yaml11(yaml::write(meant));
       if (!read) return error(read.error());
       if (!yaml::reads_as(meant, *read)) return error("a YAML 1.1 reader reads it otherwise");
       read = yaml::parse(yaml::write(meant));
       if (!read) return error(read.error());
       return *read;
     }},
    {"YAML section",
     [](const std::string& key, const std::string& value) -> Result<Json, std::string> {
       const auto text = yaml::replace_section("# kept\nmodel:\n  default: m\n", "custom",
                                               JsonArray{JsonObject{{key, value}}});
       if (!text) return error(text.error());
       auto read = yaml::parse_yaml11(*text);
       if (!read) return error(read.error());
       return read->as_object().at("custom").as_array().at(0);
     }},
    {"YAML entry",
     [](const std::string& key, const std::string& value) -> Result<Json, std::string> {
       const auto text = yaml::set_section_entry("model:\n  default: m # kept\n", "model", {{"default", "m"}},
                                                 key, Json(value));
       if (!text) return error(text.error());
       auto read = yaml::parse_yaml11(*text);
       if (!read) return error(read.error());
       Json model = read->as_object().at("model");
       model.as_object().erase("default");
       return model;
     }},
    {".env line",
     [](const std::string& key, const std::string& value) -> Result<Json, std::string> {
       env::EnvFile file = env::EnvFile::parse("# kept\nA=1\n");
       // A name is a name: the writer is given the key as a value.
       if (auto set = file.set(key == "k" ? "K" : key, value); !set) return error(set.error().text());
       auto printed = file.print_checked();
       if (!printed) return error(printed.error().text());
       // Gemini CLI trims a value and reads its quotes, and takes no name outside its letters: what the
       // write promises is the line's reading alone, by the reader that reads the name.
       const std::string name = key == "k" ? "K" : key;
       env::EnvMap alone = env::read_as_dotenv(name + "=" + value);
       env::EnvMap read = env::read_as_dotenv(*printed);
       if (!alone.contains(name)) {
         alone = env::parse(name + "=" + value);
         read = env::parse(*printed);
       }
       read.erase("A");
       if (read.size() == 1 && read.contains(name) && read.at(name) == alone.at(name))
         return Json(JsonObject{{key, value}});
       JsonObject object;
       for (const auto& [name, text] : read) object[name] = text;
       return Json(std::move(object));
     }},
};

template <class Step>
double seconds_of(Step step) {
  const auto start = std::chrono::steady_clock::now();
  step();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// What a megabyte may take at most, on a busy machine: a linear reader takes a few milliseconds, one that
/// goes over the text again for each character would take hours.
constexpr double kSecondsBound = 5 * kSanitizerSlowdown;

// One test a reader and one a writer, each with a time of its own: every shape, in each place of a document.
class LongTextsRead : public testing::TestWithParam<const Reader*> {};
class LongTextsWrite : public testing::TestWithParam<const Writer*> {};

TEST_P(LongTextsRead, ReadsOrRefusesAMegabyteOfEveryShape) {
  const Reader& reader = *GetParam();
  std::vector<std::string> slow;
  for (const auto& [shape, text] : kShapes) {
    for (const std::string& document : reader.documents(text)) {
      if (const double seconds = seconds_of([&] { reader.read(document); }); seconds > kSecondsBound)
        slow.push_back(fmt::format("{}: {:.1f}s", shape, seconds));
    }
  }
  EXPECT_THAT(slow, testing::IsEmpty());
}

TEST_P(LongTextsWrite, WritesAMegabyteOfEveryShapeAsItReadsBackOrRefusesIt) {
  const Writer& writer = *GetParam();
  std::vector<std::string> faults;
  int written = 0;
  for (const auto& [shape, text] : kShapes) {
    for (const bool as_key : {false, true}) {
      const std::string key = as_key ? text : "k";
      Result<Json, std::string> read = error("");
      const std::string cell = fmt::format("{}{}", shape, as_key ? " as the key" : "");
      if (const double seconds = seconds_of([&] { read = writer.write_and_read(key, text); });
          seconds > kSecondsBound)
        faults.push_back(fmt::format("{}: {:.1f}s", cell, seconds));
      if (!read) continue;
      ++written;
      if (read.value() != Json(JsonObject{{key, text}})) faults.push_back(cell + ": read back otherwise");
    }
  }
  // Each writer takes most of them (a name of `.env` takes none of the shapes, a line of it fewer).
  EXPECT_GE(written, 2 * static_cast<int>(std::size(kShapes)) / 3) << writer.name;
  EXPECT_THAT(faults, testing::IsEmpty());
}

std::string test_name(std::string_view name) {
  std::string out;
  for (const char c : name) out += is_ascii_alphanumeric(c) ? c : '_';
  return out;
}

INSTANTIATE_TEST_SUITE_P(EveryReader, LongTextsRead, testing::ValuesIn([] {
                           std::vector<const Reader*> all;
                           for (const Reader& reader : kReaders) all.push_back(&reader);
                           return all;
                         }()),
                         [](const auto& info) { return test_name(info.param->name); });
INSTANTIATE_TEST_SUITE_P(EveryWriter, LongTextsWrite, testing::ValuesIn([] {
                           std::vector<const Writer*> all;
                           for (const Writer& writer : kWriters) all.push_back(&writer);
                           return all;
                         }()),
                         [](const auto& info) { return test_name(info.param->name); });

}  // namespace
}  // namespace quilvane
