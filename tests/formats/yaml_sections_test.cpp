#include "formats/yaml_sections.h"

#include <cmath>

#include <fmt/format.h>

#include "support/expect.h"

namespace quilvane::test {
namespace {

TEST(YamlSections, RecognisesTopLevelKeyLines) {
  EXPECT_EQ(yaml::top_level_key("model:"), "model");
  EXPECT_EQ(yaml::top_level_key("model :\r"), "model");
  EXPECT_EQ(yaml::top_level_key("\"model\": x"), "model");
  EXPECT_EQ(yaml::top_level_key("'it''s' :"), "it's");
  for (const char* line : {"  model:", "# model:", "- model:", "url: http://x", "", "model", "http://a:b"}) {
    EXPECT_EQ(yaml::top_level_key(line).value_or("<none>"), line[0] == 'u' ? "url" : "<none>") << line;
  }
}

TEST(YamlSections, ReplacesOneSectionAndKeepsTheRest) {
  const std::string text =
      "# Hermes\nmodel:\n  default: old\n\n# about memory\nmemory: &mem\n  enabled: yes\nother: *mem\n";
  EXPECT_EQ(must(yaml::replace_section(text, "model", json(R"({"default":"new","port":"8080"})"))),
            "# Hermes\nmodel:\n  default: new\n  port: \"8080\"\n\n# about memory\nmemory: &mem\n  enabled: "
            "yes\nother: *mem\n");
  // The comment above the next section is the user's, whichever section is written: a copy cut out keeps
  // it too, and a comment indented inside the section goes with it.
  EXPECT_EQ(must(yaml::replace_section("a:\n  b: 1\n  # inside\n# above x\nx: 1\na: 2\n# above y\ny: 2\n",
                                       "a", Json(3))),
            "a: 3\n# above x\nx: 1\n# above y\ny: 2\n");
  // The anchor that another section uses cannot be dropped: the result would not read.
  EXPECT_FALSE(yaml::replace_section(text, "memory", json(R"({"enabled":false})")));
  // Quoted or spaced key lines are the section; later copies go.
  EXPECT_EQ(must(yaml::replace_section("\"model\" :\r\n  a: 1\r\nx: 1\r\nmodel: 2\r\n", "model", Json(3))),
            "model: 3\nx: 1\r\n");
  EXPECT_EQ(must(yaml::replace_section("a: 1", "list", json(R"([{"name":"n","v":[1]},"s"])"))),
            "a: 1\nlist:\n- name: \"n\"\n  v:\n  - 1\n- s\n");
  EXPECT_EQ(must(yaml::replace_section("", "k", Json(true))), "k: true\n");
  // A file that did not read before may still be edited as text.
  EXPECT_EQ(must(yaml::replace_section("a: [\nk: 1\n", "k", Json(2))), "a: [\nk: 2\n");
}

TEST(YamlSections, WritesScalarsThatReadBackAsTheSameTypes) {
  const Json value = json(
      R"({"s":["yes","1.5","null","","~","- x","a: b","#c"," pad","0x1F","true","line\nbreak","é"],
          "n":[1,-2,0.5,true,null],"nested":{"deep":{"k":[]},"e":{}}})");
  EXPECT_EQ(must(yaml::parse(yaml::write(value))), value);
  Json read = must(yaml::parse("a: 0x10\nb: 'quoted'\nc: .inf\nd: ~\ne: !!str 12\nf: &x [1]\ng: *x\n"));
  EXPECT_TRUE(std::isinf(read.as_object().at("c").as_double()));
  read.as_object().erase("c");
  EXPECT_EQ(read, json(R"({"a":16,"b":"quoted","d":null,"e":"12","f":[1],"g":[1]})"));
  EXPECT_FALSE(yaml::parse("a: [1\n"));
}

TEST(YamlSections, ResolvesAliasesAndMergeKeysWithinABound) {
  EXPECT_EQ(must(yaml::parse(
                "base: &b {x: 1, y: 2}\nuse:\n  <<: *b\n  y: 3\nboth:\n  z: 0\n  <<: [*b, {x: 9, w: 4}]\n"
                "&k name: v\nkeys: [*k]\n")),
            json(R"({"base":{"x":1,"y":2},"use":{"x":1,"y":3},"both":{"z":0,"x":1,"y":2,"w":4},"name":"v",)"
                 R"("keys":["name"]})"));
  // An alias names the anchor last set before it.
  EXPECT_EQ(must(yaml::parse("a: &x 1\nb: *x\nc: &x 2\nd: *x\n")), json(R"({"a":1,"b":1,"c":2,"d":2})"));
  for (const char* text :
       {"a: *nowhere\n", "a: &s [*s]\n", "a: 1\na: 2\n", "m:\n  k: 1\n  k: 2\n", "a:\n  <<: 5\n"}) {
    EXPECT_FALSE(yaml::parse(text)) << text;
  }
  // Seven levels of ten aliases each, 400 bytes that would expand to ten million nodes, are refused at once.
  std::string bomb = "l0: &l0 [x,x,x,x,x,x,x,x,x,x]\n";
  for (int level = 1; level <= 7; ++level) {
    bomb += fmt::format("l{0}: &l{0} [", level);
    for (int i = 0; i < 10; ++i) bomb += fmt::format("{}*l{}", i ? "," : "", level - 1);
    bomb += "]\n";
  }
  EXPECT_LT(bomb.size(), 400u);
  EXPECT_THAT(yaml::parse(bomb).error(), ::testing::HasSubstr("too many nodes"));
  EXPECT_THAT(yaml::parse("a: {}" + std::string(2000, ' ') + "\n").error(),
              ::testing::HasSubstr("blanks in a row"));
  // Two bytes on which the library never returns.
  EXPECT_THAT(yaml::parse("%\xC0").error(), ::testing::HasSubstr("UTF-8"));
  // A folded scalar holding a NUL read back as something else once written.
  EXPECT_THAT(yaml::parse(std::string(">\0e.:", 5)).error(), ::testing::HasSubstr("control character"));
  EXPECT_TRUE(yaml::parse("a:\t\"tab\"\r\nb: \xC2\x85 \xC2\xA0\n"));
  // Single quotes are read from the file: the library gives other bytes once a few quotes are doubled.
  EXPECT_EQ(must(yaml::parse("a: '''''''m'\n'k''s': 'one  \n   two\n\n  three '\n")),
            json(R"({"a":"'''m","k's":"one two\nthree "})"));
}

TEST(YamlSections, KeepsOnlyTheLastCopyOfASection) {
  const yaml::Deduplicated result = yaml::keep_last_sections("# top\nmodel: 1\nx: 2\nmodel:\n  a: 3\n");
  EXPECT_EQ(result.text, "# top\nx: 2\nmodel:\n  a: 3\n");
  EXPECT_EQ(result.dropped, std::vector<std::string>{"model"});
}

}  // namespace
}  // namespace quilvane::test
