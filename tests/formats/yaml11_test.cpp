// What the YAML writer writes, read back by PyYAML (the YAML 1.1 reader Hermes reads its `config.yaml`
// with): every text a YAML 1.1 reader resolves to another type plain, or breaks a line at, or refuses in a
// stream, between texts that stay plain.
#include <cstdio>

#include "formats/yaml_sections.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

/// PyYAML's reading of each text, each value it makes that JSON has no kind for (a date, a time) as
/// `{"python": its type}`; an error as `{"error": its kind}`.
/// What PyYAML makes of the texts: `script`, given them as `texts`, prints its answer as JSON.
Json pyyaml_over(const std::vector<std::string>& texts, std::string_view script) {
  const TempHome home;
  JsonArray list;
  for (const std::string& text : texts) list.emplace_back(text);
  const Path input = home.write("texts.json", write_json(list));
  const std::string command = fmt::format(
      "python3 -c \"import json, sys, yaml\ntexts = json.load(open(sys.argv[1], encoding='utf-8'))\n{}\" "
      "'{}'",
      script, input.string());
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  for (char buffer[4096]; const std::size_t read = std::fread(buffer, 1, sizeof buffer, pipe);)
    out.append(buffer, read);
  EXPECT_EQ(::pclose(pipe), 0) << "python3 with PyYAML (python3-yaml) is needed";
  return must(parse_json(out));
}

std::vector<Json> pyyaml_readings(const std::vector<std::string>& texts) {
  const Json read = pyyaml_over(texts,
                                "def read(text):\n"
                                "    try:\n"
                                "        return yaml.safe_load(text)\n"
                                "    except Exception as error:\n"
                                "        return {'error': type(error).__name__}\n"
                                "print(json.dumps([read(t) for t in texts], default=lambda o: {'python': "
                                "type(o).__name__}))");
  return std::vector<Json>(read.as_array().begin(), read.as_array().end());
}

TEST(Yaml11, PyYamlReadsEveryWrittenValueAsWritten) {
  const std::vector<std::string> texts = {
      // Resolved to another type by YAML 1.1: booleans, nulls, integers of every base, floats, timestamps.
      "yes", "No", "ON", "off", "y", "~", "null", "", "010", "0o10", "0x1F", "0b101", "1_000", "+12", "1:30",
      "190:20:30", "1.5", "1_0.5", ".5", "1e5", "1.0e+5", "-.inf", ".NaN", "6.8523015e+5", "2001-12-14",
      "2001-12-14t21:59:43.10-05:00", "2001-12-14 21:59:43.10 -5", "2002-12-14 21:59:43", "=", "<<",
      // What a YAML 1.1 reader breaks a line at, refuses in a stream, or a quote needs escaped.
      "m\u0085x", "m\u2028x", "m\u2029x", "\ufeffm", "m\u0080x", "m\u009fx", "m\x7fx", "m\x01x", "m\tx",
      "a \"b\" \\c", "m\uffffx",
      // Plain texts, which stay plain.
      "https://relay.example/v1", "gpt-4o-mini", "claude-sonnet-4-5", "名前", "v1.2.3", "12:30:x"};
  std::vector<Json> values;
  for (const std::string& text : texts) values.emplace_back(text);
  for (const Json& number : {Json(5), Json(-3), Json(1.5), Json(1e20), Json(true), Json(nullptr)})
    values.push_back(number);
  std::vector<std::string> written;
  for (const Json& value : values) {
    const auto text = yaml::replace_section("model:\n  default: m\n", "custom_providers",
                                            JsonArray{JsonObject{{"name", value}, {"base_url", value}}});
    EXPECT_TRUE(text) << write_json(value) << ": " << text.error();
    written.push_back(text.value_or(""));
  }
  const std::vector<Json> read = pyyaml_readings(written);
  ASSERT_EQ(read.size(), values.size());
  for (std::size_t index = 0; index < values.size(); ++index) {
    const Json meant = JsonObject{
        {"model", JsonObject{{"default", "m"}}},
        {"custom_providers", JsonArray{JsonObject{{"name", values[index]}, {"base_url", values[index]}}}}};
    EXPECT_TRUE(yaml::reads_as(meant, read[index]))
        << written[index] << "\nread as " << write_json(read[index]);
    // And the project's own YAML 1.1 reading agrees.
    EXPECT_TRUE(yaml::reads_as(meant, must(yaml::parse_yaml11(written[index])))) << written[index];
  }
  // The plain texts stay plain.
  EXPECT_EQ(yaml::write(Json(JsonObject{{"base_url", "https://relay.example/v1"}})),
            "base_url: https://relay.example/v1\n");
}

TEST(Yaml11, TheReadBackRefusesWhatAYaml11ReaderReadsOtherwise) {
  // A text already in the file stays the user's; a section written holds nothing a YAML 1.1 reader breaks.
  EXPECT_FALSE(yaml::parse_yaml11("a: \"m\u2028x\"\n"));
  EXPECT_EQ(must(yaml::parse_yaml11("a: yes\nb: 010\nc: 2001-12-14\n")),
            Json(JsonObject{{"a", true}, {"b", 8}, {"c", JsonObject{{"timestamp", "2001-12-14"}}}}));
  EXPECT_EQ(must(yaml::parse("a: yes\nb: 010\n")), Json(JsonObject{{"a", "yes"}, {"b", 10}}));
}

/// PyYAML's resolver on each text as a plain scalar: its tag's last word ("int", "bool", "str"...).
std::vector<std::string> pyyaml_tags(const std::vector<std::string>& texts) {
  std::vector<std::string> tags;
  for (const Json& tag : pyyaml_over(texts,
                                     "resolver = yaml.resolver.Resolver()\n"
                                     "print(json.dumps([resolver.resolve(yaml.ScalarNode, t, (True, "
                                     "False)).rsplit(':', 1)[1] for t in texts]))")
                             .as_array())
    tags.emplace_back(tag.as_string());
  return tags;
}

std::string kind_of(const std::optional<Json>& value) {
  if (!value) return "str";
  if (value->is_null()) return "null";
  if (value->is_bool()) return "bool";
  if (value->is_number()) return "number";
  if (const JsonObject* tagged = value->if_object(); tagged && tagged->contains("timestamp"))
    return "timestamp";
  return std::string(value->as_object().at("tag").as_string()) == "=" ? "value" : "merge";
}

TEST(Yaml11, TheResolverReadsEveryShortTextAsPyYamlDoes) {
  // Every text of up to four characters from the ones the patterns turn on, and each one-character change
  // of texts that reach their longer branches.
  const std::string_view alphabet = "019bxeE_.:-+T Zn";
  std::vector<std::string> texts{""};
  for (std::size_t from = 0, length = 1; length <= 4; ++length) {
    const std::size_t to = texts.size();
    for (std::size_t i = from; i < to; ++i) {
      for (const char c : alphabet) texts.push_back(texts[i] + c);
    }
    from = to;
  }
  for (const std::string seed :
       {"2001-12-14", "2001-1-4 1:59:43.10 -5", "2001-12-14t21:59:43.10-05:00", "2001-12-14 21:59:43 Z",
        "2002-12-14 21:59:43", "190:20:30.15", "1:30", "1_0.5e+5", ".5e-3", "-.inf", ".NaN", "0x1F", "0b101",
        "+0_7", "yes", "Off", "NULL", "6.8523015e+5", "<<"}) {
    for (std::size_t at = 0; at <= seed.size(); ++at) {
      if (at < seed.size()) texts.push_back(seed.substr(0, at) + seed.substr(at + 1));
      for (const char c : std::string(alphabet) + "5\t") {
        texts.push_back(seed.substr(0, at) + c + seed.substr(at));
        if (at < seed.size()) texts.push_back(seed.substr(0, at) + c + seed.substr(at + 1));
      }
    }
  }
  const std::vector<std::string> tags = pyyaml_tags(texts);
  ASSERT_EQ(tags.size(), texts.size());
  std::vector<std::string> differ;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string tag = tags[i] == "int" || tags[i] == "float" ? "number" : tags[i];
    if (kind_of(yaml::yaml11_plain_scalar(texts[i])) != tag)
      differ.push_back("\"" + texts[i] + "\": " + tags[i] + " to PyYAML");
  }
  EXPECT_THAT(differ, testing::IsEmpty()) << texts.size() << " texts";
}

}  // namespace
}  // namespace quilvane::test
