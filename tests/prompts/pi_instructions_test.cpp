/*
 * Checks that Pi's instruction files and prompt templates change only against the revision the
 * caller last saw. A revision is the SHA-256 of the file's bytes, or "missing" where there is no
 * file; a mismatch is reported as a conflict and leaves the disk as it was. The fixture's own read
 * and write bypass the code under test, so they serve both to inspect results and to play an
 * outside program changing the files.
 */
#include "prompts/pi_instructions.h"

#include <fstream>

#include <gmock/gmock.h>

#include "base/crypto.h"
#include "settings/tool_paths.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

Files no_plan;

using testing::ElementsAre;
using testing::HasSubstr;

class PiInstructions : public ::testing::Test {
 protected:
  Path agent_dir() const { return must(get_pi_agent_dir()); }
  // "<missing>" keeps an absent file apart from an empty one, which matters for templates, as
  // those may be empty.
  std::string read(const Path& relative) const {
    std::ifstream in(agent_dir() / relative, std::ios::binary);
    return in ? std::string(std::istreambuf_iterator<char>(in), {}) : "<missing>";
  }
  // The stream is a temporary, closed at the end of its statement, so the bytes are in the file
  // before the next call reads it.
  void write(const Path& relative, std::string_view text) const {
    create_directories((agent_dir() / relative).parent_path());
    std::ofstream(agent_dir() / relative, std::ios::binary) << text;
  }

  // The test framework builds a new fixture object, and with it a new TempHome, for each test.
  TempHome home_;
};

TEST_F(PiInstructions, ChangesOnlyAgainstTheRevisionRead) {
  const auto kind = PiPromptFileKind::SystemOverride;
  const PiPromptFile none = must(get_pi_prompt_file(kind));
  EXPECT_FALSE(none.exists);
  EXPECT_EQ(none.revision, "missing");
  // Deleting what is already absent succeeds and returns false when the caller also expected it to
  // be absent.
  EXPECT_EQ(must(delete_pi_prompt_file(kind, "missing")), false);

  const PiPromptFile first = must(replace_pi_prompt_file(no_plan, kind, "missing", "first\n"));
  EXPECT_TRUE(first.exists);
  EXPECT_EQ(first.revision, sha256_hex("first\n"));
  EXPECT_EQ(read("SYSTEM.md"), "first\n");
  // The revision returned by a write equals the one a later read gives, so changes can be chained
  // without reading in between.
  EXPECT_EQ(must(get_pi_prompt_file(kind)).revision, first.revision);

  // A change based on what was there before is a conflict, and the first write stays.
  EXPECT_EQ(error_of(replace_pi_prompt_file(no_plan, kind, "missing", "second")),
            fmt::format("并发冲突: Pi prompt file changed outside Quilvane: {}",
                        (agent_dir() / "SYSTEM.md").string()));
  EXPECT_EQ(read("SYSTEM.md"), "first\n");
  EXPECT_THAT(error_of(delete_pi_prompt_file(kind, "missing")), HasSubstr("changed outside Quilvane"));

  // Size and blank checks come first.
  EXPECT_EQ(
      error_of(replace_pi_prompt_file(no_plan, kind, first.revision, std::string(1024 * 1024 + 1, 'x'))),
      "无效输入: Pi instruction exceeds the 1 MiB limit");
  EXPECT_EQ(error_of(replace_pi_prompt_file(no_plan, kind, "stale", " \t\n\u3000")),
            "无效输入: Pi instruction cannot be blank; remove the file to deactivate it");
  // Exactly 1024 * 1024 bytes are accepted; the text with one byte more was refused above.
  const PiPromptFile full =
      must(replace_pi_prompt_file(no_plan, kind, first.revision, std::string(1024 * 1024, 'y')));
  EXPECT_EQ(full.content.size(), 1024u * 1024u);

  // A file that grew above the limit on disk is refused by the read and by the revision check.
  write("APPEND_SYSTEM.md", std::string(1024 * 1024 + 1, 'z'));
  const std::string too_large = fmt::format("无效输入: Pi prompt file exceeds the 1 MiB limit: {}",
                                            (agent_dir() / "APPEND_SYSTEM.md").string());
  EXPECT_EQ(error_of(get_pi_prompt_file(PiPromptFileKind::SystemAppend)), too_large);
  // The size error comes back here rather than the conflict that "missing" would otherwise cause
  // for a file that exists.
  EXPECT_EQ(error_of(delete_pi_prompt_file(PiPromptFileKind::SystemAppend, "missing")), too_large);

  // Bytes that are not UTF-8 cannot be read, but their revision still counts.
  write("APPEND_SYSTEM.md", "caf\xe9");
  EXPECT_THAT(error_of(get_pi_prompt_file(PiPromptFileKind::SystemAppend)),
              HasSubstr("Pi prompt file must be UTF-8 ("));
  EXPECT_TRUE(must(delete_pi_prompt_file(PiPromptFileKind::SystemAppend, sha256_hex("caf\xe9"))));
  EXPECT_EQ(read("APPEND_SYSTEM.md"), "<missing>");
}

TEST_F(PiInstructions, TemplateSlugs) {
  // Near misses of Windows device names are allowed: com1 is reserved, com0 and lpt10 are not.
  // Inner dots, capitals and letters beyond ASCII are fine.
  for (const char* slug : {"review", "com0", "lpt10", "a.b", "Überblick", "Notes"}) {
    EXPECT_TRUE(is_valid_pi_template_slug(slug)) << slug;
  }
  for (const std::string& slug :
       std::vector<std::string>{"", "com1", "COM1.notes", "nul", ".hidden", "end.", "a/b", "a b", "what?",
                                "a\u00a0b", "tab\tbed", std::string(129, 'a'), std::string("bad\xff")}) {
    EXPECT_FALSE(is_valid_pi_template_slug(slug)) << slug;
  }
}

TEST_F(PiInstructions, TemplatesAreListedCreatedRenamedAndDeleted) {
  // The prompts folder does not exist yet, which is an empty list and not an error.
  EXPECT_TRUE(must(list_pi_prompt_templates()).empty());
  for (const char* name :
       {"review.md", "Notes.md", "a.b.md", "x.MD", "con.md", "my notes.md", ".md", "readme.txt"}) {
    write(Path("prompts") / name, name);
  }
  std::vector<std::string> slugs;
  for (const PiPromptTemplate& each : must(list_pi_prompt_templates())) slugs.push_back(each.slug);
  // Each file holds its own name as text. Those with an upper-case extension, a reserved or empty
  // name, a space or another extension are passed over without an error. Capitals sort before
  // small letters, so "Notes" comes first.
  EXPECT_THAT(slugs, ElementsAre("Notes", "a.b", "review"));

  // The third argument is the old slug, nullopt for a new template. Unlike an instruction file, a
  // template may be empty.
  const PiPromptTemplate made = must(upsert_pi_prompt_template(no_plan, "fix", std::nullopt, "missing", ""));
  EXPECT_EQ(made.revision, sha256_hex(""));
  EXPECT_EQ(read("prompts/fix.md"), "");

  // Rename onto an existing name is a conflict naming the target; both files stay.
  EXPECT_EQ(error_of(upsert_pi_prompt_template(no_plan, "review", "fix", made.revision, "x")),
            fmt::format("并发冲突: Pi prompt template changed outside Quilvane: {}",
                        (agent_dir() / "prompts/review.md").string()));
  EXPECT_EQ(read("prompts/fix.md"), "");
  EXPECT_EQ(read("prompts/review.md"), "review.md");
  // A stale revision on rename names the source.
  EXPECT_THAT(error_of(upsert_pi_prompt_template(no_plan, "fixed", "fix", "missing", "x")),
              HasSubstr("prompts/fix.md"));

  // For a rename the revision is that of the source file, and the text may change in the same
  // call.
  const PiPromptTemplate renamed =
      must(upsert_pi_prompt_template(no_plan, "fixed", "fix", made.revision, "body"));
  EXPECT_EQ(read("prompts/fix.md"), "<missing>");
  EXPECT_EQ(read("prompts/fixed.md"), "body");
  const auto listed = must(list_pi_prompt_templates());
  const auto found = std::ranges::find(listed, std::string("fixed"), &PiPromptTemplate::slug);
  ASSERT_NE(found, listed.end());
  EXPECT_EQ(found->revision, renamed.revision);

  // "ok" is a valid name; it is the empty old slug that is refused.
  EXPECT_EQ(error_of(upsert_pi_prompt_template(no_plan, "ok", "", "missing", "x")),
            "无效输入: Pi prompt-template name must be one portable slash-command token");
  EXPECT_EQ(error_of(upsert_pi_prompt_template(no_plan, "big", std::nullopt, "missing",
                                               std::string(1024 * 1024 + 1, 'b'))),
            "无效输入: Pi prompt template exceeds the 1 MiB limit");
  EXPECT_THAT(error_of(delete_pi_prompt_template("fixed", "missing")), HasSubstr("changed outside Quilvane"));
  EXPECT_TRUE(must(delete_pi_prompt_template("fixed", renamed.revision)));
  EXPECT_FALSE(must(delete_pi_prompt_template("fixed", "missing")));

  // One undecodable template fails the whole listing, so this comes after the steps that need a
  // working list.
  write("prompts/broken.md", "\xff\xfe");
  EXPECT_THAT(error_of(list_pi_prompt_templates()), HasSubstr("Pi prompt template must be UTF-8 ("));
}

}  // namespace
}  // namespace quilvane::test
