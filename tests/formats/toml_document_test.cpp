/*
 * Checks a TOML document that is parsed from text, queried and edited by key path, and printed
 * back with its comments and layout. Most edit tests share one helper that parses, applies a
 * lambda and returns the checked print, so an expected string states every byte the edit may
 * leave. toml++ serves as a second reader for refusals and for arrays. Later tests query a
 * document before and after an edit, and edit copies and shared readings, to show that a reading
 * kept for speed never goes stale or leaks an edit into another document.
 */
#include "formats/toml_document.h"

#include <functional>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>

#include "support/expect.h"

namespace quilvane::test {
namespace {

using toml::Document;
using toml::ItemKind;
using toml::TableStyle;

// The lambda gets the document by reference and has to check the results of its own calls, because
// nothing it returns is looked at here. Printing goes through `print_checked`, which can fail, so
// an edit that leaves an unprintable document does not pass as a text.
std::string edited(std::string_view text, auto&& edit) {
  Document document = must(Document::parse(text));
  edit(document);
  return must(document.print_checked());
}

TEST(TomlDocument, PrintsAwkwardFilesBackUnchanged) {
  const char* cases[] = {
      "",
      "a = 1",  // no final line break
      "# only a comment",
      "a = 1\r\n[t]\r\nb = 'x' # note\r\n",
      "  # indented comment\n\n\n[ spaced . \"quoted key\" ]  # after header\n\tx  =  0xdead_BEEF\n",
      "s = \"\"\"\nline one\\\n   still one\r\n\"two\" \"\"\"\nl = '''\nraw\\n''''\n",
      "arr = [ # open\n  1,  # one\n  2 , # two\n  # before close\n]\nempty = [ ]\n",
      "inline = { a = 1, b.c = \"x\" , 'd' = [1,2] }\n",
      "a.b.c = 1\na.d = 2\n[[arr]]\nx = 1\n\n[[arr]]\n# c\nx = 2\n[arr.sub]\n",
      "d1 = 1979-05-27T07:32:00.999Z\nd2 = 1979-05-27 07:32:00\nd3 = 1979-05-27\nt = 07:32:00\n",
      "f = [+inf, -nan, 1e-3, 6.02_2e+23, -0.0]\n",
      "tiny = [50e-4000, -1e-400]\n",  // below a double's range: zero
      "[b.c]\n[a]\n[b]\nx = 1\n# trailing\n\n",
  };
  // No edit takes place, so any difference comes from parsing or printing alone. The texts include
  // mixed line breaks, a missing final one, and `[b]` opened after `[b.c]` had already implied it.
  for (const char* text : cases) {
    const Document document = must(Document::parse(text));
    EXPECT_EQ(document.print(), text);
  }
}

TEST(TomlDocument, ReadsValuesAndTableStyles) {
  const Document document =
      must(Document::parse("model_provider = \"x\"\n"
                           "p.inline = { name = \"i\" }\n"
                           "[model_providers.x]\nname = \"X\"\nflag = true\n"
                           "[[servers]]\nid = 1\n[[servers]]\nid = 2\n"));
  EXPECT_EQ(document.get_string({"model_provider"}), "x");
  // No header names `model_providers` itself. It exists only because `[model_providers.x]` needs a
  // parent, whereas `p` further down owes its existence to the dotted key `p.inline`.
  EXPECT_EQ(document.table_style({"model_providers"}), TableStyle::Implicit);
  EXPECT_EQ(document.table_style({"model_providers", "x"}), TableStyle::Standard);
  EXPECT_EQ(document.table_style({"p"}), TableStyle::Dotted);
  EXPECT_EQ(document.table_style({"p", "inline"}), TableStyle::Inline);
  EXPECT_EQ(document.get_bool({"model_providers", "x", "flag"}), true);
  EXPECT_EQ(document.kind({"servers"}), ItemKind::ArrayOfTables);
  EXPECT_EQ(*document.get({"servers"}), json(R"([{"id":1},{"id":2}])"));
  // Keys come in the order of their first appearance, and the two `[[servers]]` headers count as
  // one key.
  EXPECT_EQ(document.keys({}),
            (std::vector<std::string>{"model_provider", "p", "model_providers", "servers"}));
  // A path that leads nowhere gives the kind None, so callers can ask without first checking that
  // the parents exist.
  EXPECT_EQ(document.kind({"missing", "key"}), ItemKind::None);
}

TEST(TomlDocument, RefusesInvalidDocuments) {
  // Several cases sit just past a limit: 1979 was not a leap year, and 9223372036854775808 is one
  // more than the largest signed 64-bit integer. Others reopen a table that an inline value or a
  // dotted key has already defined.
  const char* cases[] = {
      "a = 1\na = 2\n",
      "[t]\n[t]\n",
      "a = {}\n[a.b]\n",
      "[a]\nb.c = 1\n[a.b]\n",
      "x = 1979-02-29\n",
      "x = 01\n",
      "x = \"\\q\"\n",
      "x = 1 y = 2\n",
      "x = { a = 1, }\n",
      "x = 9223372036854775808\n",
      "s = 'a\rb'\n",
      "[[a]]\n[a]\n",
      // Inline tables within arrays keep the same rules.
      "x = [{ a = 1, a = 2 }]\n",
      "x = [{ a.b = 1, a = 2 }]\n",
      "x = [{ a = {}, a.b = 1 }]\n",
      "x = [[{ a = 1, b.c = 2, b.c.d = 3 }]]\n",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(Document::parse(text)) << text;
    // toml++ must refuse the same text, which shows that the case breaks TOML itself and not just
    // a rule of this parser.
    EXPECT_FALSE(toml::check_with_toml_plus_plus(text)) << text;
  }
}

// What is wrong within an array is told in the same words, at the same place, as anywhere else.
TEST(TomlDocument, TellsWhatIsWrongWithinAnArrayWhereItIs) {
  // Builds the members k0 to k19 and then k3 once more, so that a duplicate is also found in a
  // table with many keys. The parts add up to 7 + 10 * 8 + 10 * 10 = 187 characters, which puts
  // the second k3 at column 188.
  std::string many = "x = [{ ";
  for (int i = 0; i < 20; ++i) many += fmt::format("k{} = {}, ", i, i);
  many += "k3 = 0 }]\n";
  // A duplicate key is reported just behind its value, not at the key. In the first case the
  // second `a` is at column 15 and its value 2 at column 19, so the message says 20. In the long
  // case the value is at 193, hence 194.
  const std::pair<std::string, std::string> cases[] = {
      {"x = [{ a = 1, a = 2 }]\n", "key 'a' is defined twice at line 1, column 20"},
      {"x = [1, 2,, 3]\n", "expected a value at line 1, column 11"},
      {"x = [[{ a = 01 }]]\n", "leading zero in a number at line 1, column 15"},
      {"x = [{ a = 1 } { b = 2 }]\n", "expected ',' or ']' in an array at line 1, column 16"},
      {"x = [{ a.b = 1, a = 2 }]\n", "key 'a' is defined twice at line 1, column 22"},
      {"x = [{ a = 1, \"a\" = 2 }]\n", "key 'a' is defined twice at line 1, column 22"},
      {"x = [\"\\q\"]\n", "bad escape at line 1, column 8"},
      {"x = [{ a = 1, }]\n", "trailing comma in an inline table at line 1, column 15"},
      {"x = [1979-02-29]\n", "invalid date or time at line 1, column 16"},
      {"y = { z = [{ a = [1, { b = 2, b = 3 }] }] }\n", "key 'b' is defined twice at line 1, column 36"},
      {many, "key 'k3' is defined twice at line 1, column 194"},
  };
  for (const auto& [text, told] : cases) {
    const auto read = Document::parse(text);
    ASSERT_FALSE(read) << text;
    // The whole message is compared, so a change in its wording or in how columns are counted has
    // to be made here too.
    EXPECT_EQ(read.error(), told) << text;
  }
}

TEST(TomlDocument, ReadsArraysAsTomlPlusPlusDoes) {
  const char* cases[] = {
      "x = [{ a = 1 }, { b.c = 2, b.d = [3, { e = 'f' }] }, {}]\n",
      "x = [ [1, 2], [], ['s', \"t\"] ] # c\ny = { z = [{ w = true }, { w = 1.5 }] }\n",
      "x = [\n  1979-05-27, # a date\n  07:32:00,\n  1979-05-27T07:32:00Z,\n  { d = [07:32:00] },\n]\n",
  };
  for (const char* text : cases) {
    const Document document = must(Document::parse(text));
    EXPECT_EQ(document.print(), text);
    // The argument asks for the tagged form, which is the one compared with toml++. The check
    // after this loop covers the untagged form, where a date reads as a plain string.
    EXPECT_EQ(document.to_json(true), must(toml::read_with_toml_plus_plus(text))) << text;
  }
  // Untagged, dates and times within an array read as written.
  EXPECT_EQ(*must(Document::parse(cases[2])).get({"x"}),
            json(R"(["1979-05-27","07:32:00","1979-05-27T07:32:00Z",{"d":["07:32:00"]}])"));
}

TEST(TomlDocument, RefusesKeysNestedDeeperThanAHundredTables) {
  // Builds a dotted key of the given number of parts: `key(3)` is `k.k.k`.
  auto key = [](std::size_t parts) {
    std::string out = "k";
    for (std::size_t i = 1; i < parts; ++i) out += ".k";
    return out;
  };
  EXPECT_TRUE(Document::parse(key(100) + " = 1\n"));
  // The limit holds for the sum of all levels, however they are written. A header of 60 parts and
  // a key of 41 make 101, a header of 99 with `t` and `a.b` makes 102, and 60 nested arrays count
  // along with the 41 parts inside them.
  for (const std::string& text :
       {key(101) + " = 1\n", "[" + key(101) + "]\n", "[" + key(60) + "]\n" + key(41) + " = 1\n",
        "[" + key(99) + "]\nt = { a.b = 1 }\n", key(30000) + " = 1\n",
        "x = " + std::string(60, '[') + "{ " + key(41) + " = 1 }" + std::string(60, ']') + "\n"}) {
    const auto document = Document::parse(text);
    // The text is cut for the message because the key of 30000 parts alone is 59999 characters
    // long.
    ASSERT_FALSE(document) << text.substr(0, 40);
    EXPECT_THAT(document.error(), ::testing::HasSubstr("nested too deep"));
  }
}

TEST(TomlDocument, SettingAValueChangesOnlyItsOwnText) {
  const std::string text =
      "# Settings\r\nmodel = \"old\"  # the model\r\n\r\n[model_providers.a]\r\nname = 'A'\r\n";
  EXPECT_EQ(
      edited(text, [](Document& d) { must(d.set_string({"model"}, "new \"one\"")); }),
      "# Settings\r\nmodel = \"new \\\"one\\\"\"  # the model\r\n\r\n[model_providers.a]\r\nname = 'A'\r\n");
  // A new key goes after the table's last key, with the file's line breaks, before the blank line.
  EXPECT_EQ(
      edited(text, [](Document& d) { must(d.set({"model_providers", "a", "wire_api"}, Json("responses"))); }),
      text + "wire_api = \"responses\"\r\n");
  // The new root key must go above the first header. Written at the end of the file it would
  // belong to `[model_providers.a]`.
  EXPECT_EQ(edited(text, [](Document& d) { must(d.set({"web_search"}, Json("disabled"))); }),
            "# Settings\r\nmodel = \"old\"  # the model\r\nweb_search = \"disabled\"\r\n\r\n"
            "[model_providers.a]\r\nname = 'A'\r\n");
  // Without a final line break, one is added before the new line.
  EXPECT_EQ(edited("a = 1", [](Document& d) { must(d.set({"b"}, Json(true))); }), "a = 1\nb = true\n");
  // A member added to an inline table stays within its braces, as TOML does not let a header or a
  // later line extend one.
  EXPECT_EQ(edited("x = { a = 1 }\n", [](Document& d) { must(d.set({"x", "b"}, Json(2))); }),
            "x = { a = 1, b = 2 }\n");
  // A table made by dotted keys grows by another dotted key, because a `[p]` header would define
  // the table a second time.
  EXPECT_EQ(edited("p.a = 1\n", [](Document& d) { must(d.set({"p", "b"}, Json(2))); }), "p.a = 1\np.b = 2\n");
}

TEST(TomlDocument, ImplicitTablesGetAHeaderOnlyWhenTheyHoldAKey) {
  EXPECT_EQ(edited("model = \"m\"\n",
                   [](Document& d) {
                     // The implicit parent leaves no line of its own in the output. Only its
                     // child, created as a standard table, gets a header.
                     must(d.create_table({"model_providers"}, TableStyle::Implicit));
                     must(d.create_table({"model_providers", "q"}, TableStyle::Standard));
                     must(d.set({"model_providers", "q", "name"}, Json("Custom")));
                   }),
            "model = \"m\"\n\n[model_providers.q]\nname = \"Custom\"\n");
  // `a` was implied by `[a.b]` and now holds a key itself, so it needs a header. That header goes
  // before `[a.b]`, and the key has to stand directly under it.
  EXPECT_EQ(edited("[a.b]\nx = 1\n", [](Document& d) { must(d.set({"a", "y"}, Json(2))); }),
            "[a]\ny = 2\n\n[a.b]\nx = 1\n");
}

TEST(TomlDocument, RemovingKeepsNeighboursAndComments) {
  const std::string text = "a = 1\n# about b\nb = 2\nc = 3\n\n[t]\nx = 1\n[t.sub]\ny = 2\n\n[u]\nz = 3\n";
  // The comment above `b` is kept, so it then stands above `c`.
  EXPECT_EQ(edited(text, [](Document& d) { EXPECT_TRUE(d.remove({"b"})); }),
            "a = 1\n# about b\nc = 3\n\n[t]\nx = 1\n[t.sub]\ny = 2\n\n[u]\nz = 3\n");
  // Removing a table takes its subtables along. Left behind, `[t.sub]` would bring `t` back as an
  // implicit table.
  EXPECT_EQ(edited(text, [](Document& d) { EXPECT_TRUE(d.remove({"t"})); }),
            "a = 1\n# about b\nb = 2\nc = 3\n\n[u]\nz = 3\n");
  // Tables removed one after another leave one blank line between their neighbours, not one more each time.
  EXPECT_EQ(edited("a = 1\n\n[m.x]\nc = 1\n\n[m.y]\nc = 2\n\n[n]\n# kept\n\n[o]\n",
                   [](Document& d) {
                     d.remove({"m", "x"});
                     d.remove({"m", "y"});
                     d.remove({"n"});
                   }),
            "a = 1\n\n# kept\n\n[o]\n");
  // A table added and removed again and again leaves the file as it was.
  const std::string own = "model = \"m\"\n\n[mcp_servers.hand]\ncommand = \"h\"\n";
  Document document = must(Document::parse(own));
  // Creating the table adds a blank line before its header, and removing it must take that line
  // away again. If it did not, three rounds would leave three extra blank lines.
  for (int round = 0; round < 3; ++round) {
    must(document.create_table({"mcp_servers", "k"}, TableStyle::Standard));
    must(document.set({"mcp_servers", "k", "command"}, Json("uvx")));
    EXPECT_TRUE(document.remove({"mcp_servers", "k"}));
  }
  EXPECT_EQ(must(document.print_checked()), own);
  // Here the comma before the removed member has to go, and in the next case the one after it.
  // Either one left over would make the inline table invalid.
  EXPECT_EQ(edited("x = { a = 1, b = 2 }\n", [](Document& d) { d.remove({"x", "b"}); }), "x = { a = 1 }\n");
  EXPECT_EQ(edited("x = { a = 1, b = 2 }\n", [](Document& d) { d.remove({"x", "a"}); }), "x = { b = 2 }\n");
  EXPECT_FALSE(must(Document::parse(text)).remove({"nope"}));
  // Below an array of tables a path names its last element, as it does for reading.
  EXPECT_EQ(edited("[[s]]\nid = 1\n[s.sub]\n[[s]]\nid = 2\n[s.sub]\n",
                   [](Document& d) {
                     // Only the second `[[s]]` loses its `id` and its `sub`. The first element
                     // keeps both.
                     d.remove({"s", "id"});
                     d.remove({"s", "sub"});
                   }),
            "[[s]]\nid = 1\n[s.sub]\n[[s]]\n");
}

TEST(TomlDocument, RemovingManyAtOnceIsRemovingThemOneAfterAnother) {
  using Paths = std::vector<toml::KeyPath>;
  struct Case {
    const char* text;
    Paths paths;
    // How many of the paths name something in the text as it stood before any removal. With `m`,
    // `m.x.c` and `nope` that is 2: `m.x.c` counts although removing `m` already covers it, and
    // `nope` does not.
    std::size_t found;
  };
  const Case cases[] = {
      {"a = 1\n# about b\nb = 2\n  # about c\n  c = 3\nd = 4\n\n[t]\nx = 1\n", {{"b"}, {"c"}, {"t", "x"}}, 3},
      {"p.a = 1\np.b = 2\nq.c = 3\n# last\np.d = 4\n", {{"p", "a"}, {"p", "d"}, {"q"}}, 3},
      {"[m.x]\nc = 1\n\n[m.y]\nc = 2\n\n[n]\n# kept\n\n[o]\n", {{"m", "x"}, {"m", "y"}, {"n"}}, 3},
      {"[m.x]\nc = 1\n[m.y]\nc = 2\n", {{"m"}, {"m", "x", "c"}, {"nope"}}, 2},
      {"x = { a = 1, b = { c = 2, d = 3 }, e = 4 }\n", {{"x", "a"}, {"x", "b", "d"}, {"x", "e"}}, 3},
      {"[[s]]\nid = 1\n[s.sub]\n[[s]]\nid = 2\nk = 3\n[s.sub]\n", {{"s", "id"}, {"s", "sub"}, {"s", "k"}}, 3},
      {"[projects.\"/a\"]\ntrust_level = \"trusted\"\n\n[projects.\"/b\"]\ntrust_level = "
       "\"trusted\"\n\n[z]\n",
       {{"projects", "/a"}, {"projects", "/b"}},
       2},
  };
  for (const Case& cell : cases) {
    SCOPED_TRACE(cell.text);
    Document one_by_one = must(Document::parse(cell.text));
    // The result is dropped on purpose, since a path below a table removed earlier in the list is
    // no longer found here. Only the final texts have to agree, not the counts.
    for (const toml::KeyPath& path : cell.paths) (void)one_by_one.remove(path);
    Document at_once = must(Document::parse(cell.text));
    EXPECT_EQ(at_once.remove_all(cell.paths), cell.found);
    EXPECT_EQ(must(at_once.print_checked()), must(one_by_one.print_checked()));
  }
}

TEST(TomlDocument, RenamesATableWithEverythingBelowIt) {
  const std::string text =
      "model_provider = \"openai\"\n[model_providers.openai] # theirs\nbase_url = \"u\"\n"
      "[model_providers.openai.headers]\nx = 1\n";
  // Both headers change, the table's own and that of its subtable. The string "openai" in
  // `model_provider` is a value, not a key, and stays, so a caller that wants the two to match
  // must set it separately.
  EXPECT_EQ(
      edited(text, [](Document& d) { must(d.rename_table({"model_providers", "openai"}, "quilvane")); }),
      "model_provider = \"openai\"\n[model_providers.quilvane] # theirs\nbase_url = \"u\"\n"
      "[model_providers.quilvane.headers]\nx = 1\n");
  EXPECT_EQ(edited("model_providers.openai.base_url = \"u\"\n",
                   [](Document& d) { must(d.rename_table({"model_providers", "openai"}, "q-2")); }),
            "model_providers.q-2.base_url = \"u\"\n");
  // A name with a blank cannot be a bare key and is written in quotes, while `q-2` above needs
  // none.
  EXPECT_EQ(edited("model_providers = { openai = { a = 1 } }\n",
                   [](Document& d) { must(d.rename_table({"model_providers", "openai"}, "my id")); }),
            "model_providers = { \"my id\" = { a = 1 } }\n");
  Document document = must(Document::parse("[a]\n[b]\n"));
  // The new name is taken by a sibling, so the rename is refused, and the print below shows that
  // the refusal left the document untouched.
  EXPECT_FALSE(document.rename_table({"a"}, "b"));
  EXPECT_EQ(document.print(), "[a]\n[b]\n");
}

TEST(TomlDocument, CopiesAndMovesTablesBetweenDocuments) {
  const Document source =
      must(Document::parse("[mcp_servers.fs] # files\ncommand = 'npx'  # runner\n"
                           "[mcp_servers.fs.env]\nKEY = \"v\"\n"));
  // The copy brings its comments and subtables along, and the new name `files` appears in both
  // headers. The target lacks a final line break, so one is added, followed by a blank line.
  EXPECT_EQ(edited("model = 1",
                   [&](Document& d) {
                     must(d.copy_item(source, {"mcp_servers", "fs"}, {"mcp_servers", "files"}));
                   }),
            "model = 1\n\n[mcp_servers.files] # files\ncommand = 'npx'  # runner\n"
            "[mcp_servers.files.env]\nKEY = \"v\"\n");
  // A single key is copied with its value as spelled, so the single quotes stay. The comment `#
  // runner` beside it does not come along.
  EXPECT_EQ(
      edited("", [&](Document& d) { must(d.copy_item(source, {"mcp_servers", "fs", "command"}, {"cmd"})); }),
      "cmd = 'npx'\n");
  // Over a value already there, the copy keeps that line's place and its comment.
  EXPECT_EQ(
      edited("cmd = \"old\" # mine\nnext = 1\n",
             [&](Document& d) { must(d.copy_item(source, {"mcp_servers", "fs", "command"}, {"cmd"})); }),
      "cmd = 'npx' # mine\nnext = 1\n");
  // The header is rewritten to its new path and placed after `[b]`. Nothing of `a` remains,
  // because it existed only as the implied parent of `x`.
  EXPECT_EQ(edited("[a.x]\nk = 1\n[b]\n", [](Document& d) { must(d.move_table({"a", "x"}, {"b", "x"})); }),
            "[b]\n\n[b.x]\nk = 1\n");
}

// A comment is what stands beside the keys and headers: a '#' inside a string is the value's, and a line
// break of either kind ends the comment.
TEST(TomlDocument, CommentsAreTheLinesBesideTheKeysWithTheirTables) {
  const Document document = must(Document::parse(
      "# top\r\nurl = \"https://x.example/#frag\"  # after\r\n\n# above\n[t] # header\nk = 'a#b'\n"
      "list = [1, # inside\n 2]\n# last\n"));
  std::vector<std::string> seen;
  for (const Document::Comment& comment : document.comments())
    seen.push_back(fmt::format("{}:{}", fmt::join(comment.table, "."), comment.text));
  // Comments in the root have an empty path, so their entries begin with the colon. `# above`
  // counts as part of `t` although it stands before the header, and `# inside` is missing because
  // it belongs to the array value.
  EXPECT_THAT(seen, testing::ElementsAre(":# top", ":# after", "t:# above", "t:# header", "t:# last"));
}
// The queries share one reading of the keys: every edit, and every copy, must be seen by the next query.
TEST(TomlDocument, QueriesAfterAnEditSeeTheEdit) {
  const std::string text = "[a]\nk = 1\n[b]\n";
  const Document source = must(Document::parse("[s]\nv = 2\n"));
  // Each case gives an edit and the whole value expected after it. The refused set expects the
  // starting value, since a failed edit must not show in later queries either.
  const struct {
    const char* name;
    std::function<void(Document&)> edit;
    Json after;
  } cases[] = {
      {"set", [](Document& d) { must(d.set({"a", "k"}, Json(5))); }, json(R"({"a":{"k":5},"b":{}})")},
      {"set a new key", [](Document& d) { must(d.set({"b", "n"}, Json("x"))); },
       json(R"({"a":{"k":1},"b":{"n":"x"}})")},
      {"refused set", [](Document& d) { EXPECT_FALSE(d.set({"a", "k", "deeper"}, Json(1))); },
       json(R"({"a":{"k":1},"b":{}})")},
      {"remove", [](Document& d) { EXPECT_TRUE(d.remove({"a"})); }, json(R"({"b":{}})")},
      {"remove_all", [](Document& d) { EXPECT_EQ(d.remove_all({{"a", "k"}, {"b"}}), 2u); },
       json(R"({"a":{}})")},
      {"create_table", [](Document& d) { must(d.create_table({"c"}, TableStyle::Standard)); },
       json(R"({"a":{"k":1},"b":{},"c":{}})")},
      {"rename_table", [](Document& d) { must(d.rename_table({"a"}, "z")); },
       json(R"({"z":{"k":1},"b":{}})")},
      {"move_table", [](Document& d) { must(d.move_table({"a"}, {"b", "a"})); },
       json(R"({"b":{"a":{"k":1}}})")},
      {"copy_item", [&](Document& d) { must(d.copy_item(source, {"s"}, {"b", "s"})); },
       json(R"({"a":{"k":1},"b":{"s":{"v":2}}})")},
      {"assigned a copy", [&](Document& d) { d = Document(source); }, json(R"({"s":{"v":2}})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Document document = must(Document::parse(text));
    // These queries must run before the edit. They make the document build its reading of the
    // keys, and without them a reading left stale by the edit could not be noticed.
    ASSERT_EQ(document.to_json(), json(R"({"a":{"k":1},"b":{}})"));
    ASSERT_EQ(document.kind({"a", "k"}), ItemKind::Integer);
    c.edit(document);
    EXPECT_EQ(document.to_json(), c.after);
    EXPECT_EQ(document.get({}), c.after);
    // `keys` is compared by count alone, because the value checks above already cover the names.
    EXPECT_EQ(document.keys({}).size(), c.after.as_object().size());
    // A copy made after the edit reads as the original does, and an edit of the copy leaves it alone.
    Document copy = document;
    // Adding a key to the copy must not reach the original, even if both still share a reading at
    // this point.
    must(copy.set({"added"}, Json(1)));
    EXPECT_EQ(document.to_json(), c.after);
    EXPECT_EQ(copy.kind({"added"}), ItemKind::Integer);
  }
}

TEST(TomlDocument, ACopyAndASharedReadingEachStayAsTheyWereWhenTheOtherIsEdited) {
  // Every kind of edit, on a copy and on the reading the scope hands out again: the other and the next
  // reading of the same text keep every value and byte, inline tables and arrays of tables included.
  const std::string text =
      "a = [1, { b = 2 }]\nt = { x = 1, y = { z = 2 } }\n[b]\nc = 1\n[[d]]\ne = 1\n[[d]]\ne = 2\n";
  const std::vector<std::pair<std::string_view, std::function<void(Document&)>>> edits = {
      {"set", [](Document& d) { must(d.set({"a"}, Json(JsonArray{3}))); }},
      {"set inside an inline table", [](Document& d) { must(d.set({"t", "y", "z"}, Json(9))); }},
      {"remove an inline member", [](Document& d) { EXPECT_TRUE(d.remove({"t", "y", "z"})); }},
      {"remove many", [](Document& d) { EXPECT_EQ(d.remove_all({{"a"}, {"t", "x"}, {"d"}}), 3u); }},
      {"create a table", [](Document& d) { must(d.create_table({"n", "m"}, TableStyle::Standard)); }},
      {"rename a table", [](Document& d) { must(d.rename_table({"b"}, "r")); }},
      {"move a table", [](Document& d) { must(d.move_table({"t"}, {"b", "t"})); }},
      {"copy an item in",
       [](Document& d) { must(d.copy_item(must(Document::parse("q = { w = 1 }")), {"q"}, {"t"})); }},
  };
  // Read before any scope of shared readings exists, so it serves as the reference for both passes
  // of the loop below.
  const Json value = must(Document::parse(text)).to_json();
  for (const bool scoped : {false, true}) {
    std::optional<toml::SharedReadings> readings;
    // The scope stays open over all the edits of this pass, so a change that leaked into a shared
    // reading would also spoil the cases that follow.
    if (scoped) readings.emplace();
    for (const auto& [name, edit] : edits) {
      SCOPED_TRACE(fmt::format("{}{}", name, scoped ? ", in a scope of shared readings" : ""));
      Document first = must(Document::parse(text));
      Document copy = first;
      edit(copy);
      // Makes sure the edit did something. An edit without effect would let the checks on the
      // untouched document pass for nothing.
      EXPECT_NE(copy.print(), text);
      EXPECT_EQ(first.print(), text);
      EXPECT_EQ(first.to_json(), value);
      Document again = must(Document::parse(text));
      EXPECT_EQ(again.print(), text);
      // The reading edited, the copy made before is untouched too.
      const Document before = again;
      edit(again);
      // The same edit must give the same text whether it was made on a copy or on a newly parsed
      // document.
      EXPECT_EQ(again.print(), copy.print());
      EXPECT_EQ(before.print(), text);
      // Parses once more after the edit of `again`, so a reading changed by that edit and then
      // handed out again would be caught.
      EXPECT_EQ(must(Document::parse(text)).to_json(), value);
    }
  }
}

TEST(TomlDocument, WritesValuesThatReadBackTheSame) {
  const Json value =
      json(R"({"s":"tab\t \"quote\" \\ \u0001 é","n":-3,"f":0.5,"b":false,"a":[1,"x"],"o":{"k y":1}})");
  // Starts from an empty document, so everything printed comes from the writer and no spelling
  // from a source text can help it.
  Document document;
  for (const auto& member : value.as_object())
    must(document.set({std::string(member.key())}, member.value()));
  const Document reread = must(Document::parse(must(document.print_checked())));
  EXPECT_EQ(reread.to_json(), value);
  // Quotes are escaped and the line feed becomes `\n`, because a basic string in TOML has to stay
  // on one line.
  EXPECT_EQ(toml::quote_basic_string("a\"\n"), "\"a\\\"\\n\"");
  // TOML has no null, so the value is refused instead of being written as something else.
  EXPECT_FALSE(document.set({"null"}, Json()));
  // `s` holds a string, and a path cannot go on below a value that is not a table.
  EXPECT_FALSE(document.set({"s", "inside"}, Json(1)));
}

}  // namespace
}  // namespace quilvane::test

namespace quilvane::test {
namespace {

TEST(TomlDocument, EditsAtTheEndOfACrlfFileWithoutAFinalLineBreak) {
  const std::string text = "# top\r\nm = '''\r\nmulti\r\n'''\r\n[a]\r\nx = 1 # last";
  // Three edits meet at awkward places: the last line has no line break and ends in a comment, so
  // the new header must not be joined to it, and `m` spans three lines that all have to give way
  // to one. The added line breaks are CRLF like the others in the file.
  EXPECT_EQ(edited(text,
                   [](Document& d) {
                     // The table is created first and then filled, and the blank line before its
                     // header comes with the creation.
                     must(d.create_table({"b"}, TableStyle::Standard));
                     must(d.set({"b", "k"}, Json("v")));
                     must(d.set({"m"}, Json("one")));
                   }),
            "# top\r\nm = \"one\"\r\n[a]\r\nx = 1 # last\r\n\r\n[b]\r\nk = \"v\"\r\n");
}

}  // namespace
}  // namespace quilvane::test
