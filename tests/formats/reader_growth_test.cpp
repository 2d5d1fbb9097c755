// Each reader of the files that other programs and other machines write takes time in proportion to its
// input, on the shapes that once cost more.
#include <string>

#include <gtest/gtest.h>

#include "formats/env_file.h"
#include "formats/json5_document.h"
#include "formats/toml_document.h"
#include "formats/yaml_sections.h"
#include "support/growth.h"

namespace quilvane::test {
namespace {

// `piece` gets the index from 0 to n - 1. Shapes that need distinct keys use it, and shapes that
// repeat one key ignore it.
std::string repeated(std::size_t n, auto&& piece) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece(i);
  return out;
}

// `make` is a plain function pointer, so the lambdas in the tables below must capture nothing. `n`
// is the smaller size, and the same function also builds the text ten times as large.
struct Shape {
  const char* name;
  std::size_t n;
  std::string (*make)(std::size_t);
};

TEST(ReaderGrowth, TomlIsLinearInEveryShape) {
  const Shape shapes[] = {
      {"one dotted key of n parts", 1000,
       [](std::size_t n) { return repeated(n, [](std::size_t) { return "a."; }) + "z = 1\n"; }},
      {"n dotted keys below one long key", 200,
       [](std::size_t n) {
         // Each key has nine parts, and the first eight are the same on each line, so the parents
         // are looked up again n times.
         return repeated(n, [](std::size_t i) { return "p.q.r.s.t.u.v.w.k" + std::to_string(i) + " = 1\n"; });
       }},
      {"n keys in one table", 1000,
       [](std::size_t n) {
         return repeated(n, [](std::size_t i) { return "k" + std::to_string(i) + " = 1\n"; });
       }},
      {"an inline table of n members", 1000,
       [](std::size_t n) {
         // The list closes with `z = 1` because a comma before the brace is an error in this TOML
         // reader, and a refused text would not time the whole read.
         return "t = {" + repeated(n, [](std::size_t i) { return "k" + std::to_string(i) + " = 1, "; }) +
                "z = 1}\n";
       }},
      {"n header tables", 1000,
       [](std::size_t n) {
         return repeated(n, [](std::size_t i) { return "[t" + std::to_string(i) + "]\nx = 1\n"; });
       }},
      {"n arrays of tables", 1000,
       [](std::size_t n) { return repeated(n, [](std::size_t) { return "[[a.b]]\nx = 1\n"; }); }},
  };
  for (const Shape& shape : shapes) {
    const double ratio = growth_ratio(shape.n, shape.make, [](const std::string& text) {
      auto document = toml::Document::parse(text);
      // The key of a thousand parts is deeper than the parser allows and comes back as an error,
      // so for that shape only the refusal is timed.
      if (document) (void)document->to_json();
    });
    EXPECT_LT(ratio, kLinearGrowthBound) << shape.name;
    // Printed whether or not the bound held, since EXPECT_LT does not end the test.
    std::printf("toml, %s: n to 10n took %.1fx\n", shape.name, ratio);
  }
}

TEST(ReaderGrowth, YamlIsLinearInEveryShape) {
  const Shape shapes[] = {
      {"n top-level keys", 1000,
       [](std::size_t n) {
         return repeated(n, [](std::size_t i) { return "k" + std::to_string(i) + ": value\n"; });
       }},
      {"n copies of one top-level key", 1000,
       [](std::size_t n) { return repeated(n, [](std::size_t) { return std::string("k: value\n"); }); }},
      {"n nested lines", 1000,
       [](std::size_t n) {
         // All n lines hang below `top`, which makes one long top-level section instead of n short
         // ones.
         return "top:\n" +
                repeated(n, [](std::size_t i) { return "  k" + std::to_string(i) + ": [1, 2]\n"; });
       }},
      {"a flow mapping and n blanks", 5000, [](std::size_t n) { return "{}" + std::string(n, ' '); }},
      {"n lines of a flow mapping and a thousand blanks", 50,
       [](std::size_t n) {
         // The blanks dominate here: 50 lines of about 1000 bytes make roughly 50 kB, and the
         // larger run roughly 500 kB.
         return repeated(n, [](std::size_t i) {
           return "k" + std::to_string(i) + ": {}" + std::string(1000, ' ') + "\n";
         });
       }},
      {"n blank lines", 5000, [](std::size_t n) { return "a: 1\n" + std::string(n, '\n') + "b: 2\n"; }},
      {"n aliases of one anchor", 1000,
       [](std::size_t n) {
         // The anchored value has a fixed small size, so writing it out for each alias still adds
         // up to linear work.
         return "base: &b {x: 1, y: [1, 2]}\n" +
                repeated(n, [](std::size_t i) { return "k" + std::to_string(i) + ": *b\n"; });
       }},
  };
  for (const Shape& shape : shapes) {
    // Both steps are timed together, and the parser gets the text that `keep_last_sections`
    // returns, not the raw input.
    const double ratio = growth_ratio(shape.n, shape.make, [](const std::string& text) {
      (void)yaml::parse(yaml::keep_last_sections(text).text);
    });
    EXPECT_LT(ratio, kLinearGrowthBound) << shape.name;
    std::printf("yaml, %s: n to 10n took %.1fx\n", shape.name, ratio);
  }
}

TEST(ReaderGrowth, Json5IsLinearInEveryShape) {
  const Shape shapes[] = {
      {"an object of n members", 2000,
       [](std::size_t n) {
         // The line feed after each note is needed, as without it the comment would swallow the
         // next member and the closing brace.
         return "{" + repeated(n, [](std::size_t i) { return "k" + std::to_string(i) + ": 1, // note\n"; }) +
                "}";
       }},
      {"n copies of one member", 2000,
       [](std::size_t n) {
         return "{" + repeated(n, [](std::size_t) { return std::string("k: [1, 'a'],\n"); }) + "}";
       }},
      {"a string of n escapes", 5000,
       [](std::size_t n) {
         return "{s: '" + repeated(n, [](std::size_t) { return std::string("\\u00e9\\\n"); }) + "'}";
       }},
      {"n blanks and comments", 5000,
       [](std::size_t n) {
         return "{" + repeated(n, [](std::size_t) { return std::string(" /* c */ \n"); }) + "a: 1}";
       }},
  };
  for (const Shape& shape : shapes) {
    // The plain reader and the editable document are both run on each text, so growth in either
    // one shows in the ratio.
    const double ratio = growth_ratio(shape.n, shape.make, [](const std::string& text) {
      (void)json5::parse(text);
      (void)json5::Document::parse(text);
    });
    EXPECT_LT(ratio, kLinearGrowthBound) << shape.name;
    std::printf("json5, %s: n to 10n took %.1fx\n", shape.name, ratio);
  }
}

TEST(ReaderGrowth, EnvFilesAreLinearInEveryShape) {
  const Shape shapes[] = {
      {"n variables", 5000,
       [](std::size_t n) {
         // Numbered names keep the variables distinct, while the next shape repeats one name and
         // so makes the reader replace a value again and again.
         return repeated(n, [](std::size_t i) { return "NAME_" + std::to_string(i) + "=value\r\n"; });
       }},
      {"n lines of one name", 5000,
       [](std::size_t n) { return repeated(n, [](std::size_t) { return std::string("NAME=value\n"); }); }},
      {"one value of n bytes", 100'000, [](std::size_t n) { return "NAME=" + std::string(n, ' ') + "x\n"; }},
  };
  for (const Shape& shape : shapes) {
    // `entries()` is called as well as the parse, so that collecting the variables from the kept
    // lines is timed too.
    const double ratio = growth_ratio(shape.n, shape.make, [](const std::string& text) {
      (void)env::parse(text);
      (void)env::EnvFile::parse(text).entries();
    });
    EXPECT_LT(ratio, kLinearGrowthBound) << shape.name;
    std::printf("env, %s: n to 10n took %.1fx\n", shape.name, ratio);
  }
}

}  // namespace
}  // namespace quilvane::test
