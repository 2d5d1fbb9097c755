/*
 * Checks two conversions of paths: removing the Windows extended-length prefix, and turning file
 * URLs into local paths. A path that can't lose its prefix without changing meaning must come back
 * unchanged.
 */
#include "base/path.h"

#include "base/url.h"
#include "support/expect.h"

namespace quilvane::test {
namespace {

TEST(Path, ExtendedLengthDrivePathsTakeTheirOrdinaryFormOnlyWhenTheyHaveOne) {
  const std::string long_name(255, 'a');
  // No component here is too long, but the ordinary form would have 3 + 200 + 1 + 60 = 264
  // characters, past the 260 of Windows' classic limit.
  const std::string deep = R"(\\?\C:\)" + std::string(200, 'b') + R"(\)" + std::string(60, 'c');
  // A component may have 255 characters, not 256. Device names are sought before the last dot:
  // Con.txt keeps its prefix, while nul.tar.gz, with nul.tar there, loses it.
  const std::pair<std::string, std::string> cases[] = {
      {R"(\\?\C:\Users\me\work)", R"(C:\Users\me\work)"},
      {R"(\\?\d:\)", R"(d:\)"},
      {R"(\\?\C:\a.b\名前)", R"(C:\a.b\名前)"},
      {R"(\\?\C:\)" + long_name, R"(C:\)" + long_name},
      {R"(\\?\C:\)" + long_name + "a", R"(\\?\C:\)" + long_name + "a"},
      {deep, deep},
      {R"(\\?\C:\Users\..\x)", R"(\\?\C:\Users\..\x)"},
      {R"(\\?\C:\a\\b)", R"(\\?\C:\a\\b)"},
      {R"(\\?\C:\a\)", R"(\\?\C:\a\)"},
      {R"(\\?\C:\trailing. )", R"(\\?\C:\trailing. )"},
      {R"(\\?\C:\what?)", R"(\\?\C:\what?)"},
      {"\\\\?\\C:\\tab\there", "\\\\?\\C:\\tab\there"},
      {R"(\\?\C:\Con.txt)", R"(\\?\C:\Con.txt)"},
      {R"(\\?\C:\lpt9 ..x)", R"(\\?\C:\lpt9 ..x)"},
      {R"(\\?\C:\com0)", R"(C:\com0)"},
      {R"(\\?\C:\nul.tar.gz)", R"(C:\nul.tar.gz)"},
      {R"(\\?\UNC\server\share)", R"(\\?\UNC\server\share)"},
      {R"(\\?\1:\x)", R"(\\?\1:\x)"},
      {"/home/me/work", "/home/me/work"},
      {"", ""},
  };
  for (const auto& [path, ordinary] : cases)
    EXPECT_EQ(without_extended_length_prefix(path), ordinary) << path;
}

TEST(Path, FileUrlsGiveLocalPathsAndOthersSayWhyNot) {
  // Percent escapes are decoded as UTF-8 bytes.
  EXPECT_EQ(file_url_to_path("file:///srv/a%20b/%E5%90%8D").value(), Path("/srv/a b/名"));
  EXPECT_EQ(file_url_to_path("file://localhost/srv").value(), Path("/srv"));
  EXPECT_FALSE(file_url_to_path("file://other/srv"));
  EXPECT_FALSE(file_url_to_path("sftp://host/srv"));
  // A decoded zero byte would end the path early in system calls.
  EXPECT_FALSE(file_url_to_path("file:///a%00b"));
  EXPECT_FALSE(file_url_to_path("not a url"));
}

}  // namespace
}  // namespace quilvane::test
