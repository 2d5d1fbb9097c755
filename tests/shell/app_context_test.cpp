/*
 * Builds the application context from the embedded asset table and checks what the shell takes
 * from it: the main window, service settings, content security policy and version. The policy test
 * recomputes the script hash from the page as serve_asset delivers it, so context and served
 * content must agree. The rest covers looking up assets by path and parsing version numbers.
 */
#include "shell/gtk/app_context.h"

#include <algorithm>

#include <gmock/gmock.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "support/expect.h"

namespace quilvane {
namespace {

using test::must;

TEST(AppContextTest, HasOneMainWindowCreatedHiddenAndNeverNarrowerThanItsMinimum) {
  const AppContext context = must(build_app_context(embedded_asset_table()));
  ASSERT_EQ(context.windows.size(), 1u);
  const WindowConfig* main = context.window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(main->create);
  // The window is created at start but stays hidden until something shows it.
  EXPECT_FALSE(main->visible);
  EXPECT_EQ(main->url, "index.html");
  EXPECT_EQ(main->title, "Quilvane");
  EXPECT_EQ(std::pair(main->width, main->height), std::pair(900, 600));
  EXPECT_EQ(std::pair(main->min_width, main->min_height), std::pair(640, 480));
  // An unknown window name gives a null pointer, so callers have to check.
  EXPECT_EQ(context.window("settings"), nullptr);
  EXPECT_EQ(context.identifier, "com.quilvane.desktop");
  EXPECT_EQ(context.package.version.major, 3u);
  EXPECT_EQ(context.package.version.minor, 20u);
  EXPECT_EQ(context.package.version.patch, 3u);
}

TEST(AppContextTest, ServiceSettingsHoldOneDeepLinkSchemeAndOnlyTheUpdaterKeys) {
  const AppContext context = must(build_app_context(embedded_asset_table()));
  Json copy(context.service_settings);
  const JsonView view(copy);
  EXPECT_EQ(view["deep-link"]["desktop"]["schemes"].copy(), test::json(R"(["quilvane"])"));
  const JsonObject* updater = view["updater"].object();
  ASSERT_NE(updater, nullptr);
  // Together with the two checks below, a size of 2 means that endpoints and pubkey are the only
  // keys.
  EXPECT_EQ(updater->size(), 2u);
  // Empty unless the build sets them.
  EXPECT_TRUE(view["updater"]["endpoints"].is_array());
  EXPECT_TRUE(view["updater"]["pubkey"].is_string());
}

/// The text of the first inline script of a page.
std::string inline_script(std::string_view html) {
  // Matches only a bare tag, so scripts with attributes, such as src, are passed over. If none is
  // found, the second search starts past the end and fails too, and the result is empty.
  const std::size_t open = html.find("<script>");
  const std::size_t close = html.find("</script>", open);
  if (open == std::string_view::npos || close == std::string_view::npos) return {};
  // 8 is the length of the opening tag.
  return std::string(html.substr(open + 8, close - open - 8));
}

// The built front end has no inline script; the fallback page has one, admitted by its hash alone.
TEST(AppContextTest, PolicyAdmitsOnlyTheOwnFilesAndTheMainPagesInlineScript) {
  const EmbeddedAssetTable& table = embedded_asset_table();
  const AppContext context = must(build_app_context(table));
  const ServedAsset page = must(serve_asset(table, "/index.html"));
  // Hashes cover the exact text between the tags; one changed space would make the browser engine
  // refuse the script.
  const std::string script = inline_script(page.content);
  std::string sources = "'self'";
  if (!script.empty()) {
    const std::string hash = "'sha256-" + base64_encode(sha256(script)) + "'";
    // 8 characters for the opening quote and "sha256-", 44 for 32 bytes in base64, 1 for the
    // closing quote.
    EXPECT_EQ(hash.size(), 53u);
    sources += " " + hash;
  }
  // The whole policy is compared, so an added source or a changed order fails as well.
  EXPECT_EQ(
      context.content_security_policy,
      "default-src 'self'; img-src 'self' data: https: http:; script-src " + sources +
          "; style-src 'self' 'unsafe-inline'; connect-src 'self' ipc: quilvane://localhost https: http:");
}

TEST(AppContextTest, ServesEmbeddedFilesByPathWithTheirTypes) {
  const EmbeddedAssetTable& table = embedded_asset_table();
  for (const EmbeddedAsset& asset : table.assets) EXPECT_TRUE(asset.path.starts_with("/")) << asset.path;
  const ServedAsset root = must(serve_asset(table, "/"));
  EXPECT_EQ(root.mime_type, "text/html");
  EXPECT_THAT(root.content, ::testing::HasSubstr("<title>Quilvane</title>"));
  // Query and fragment are cut off before the lookup, and "/" serves the same page.
  EXPECT_EQ(must(serve_asset(table, "/index.html?from=tray#top")).content, root.content);
  // Found by its ending, so the test does not depend on the stylesheet's name.
  const auto style = std::ranges::find_if(
      table.assets, [](const EmbeddedAsset& asset) { return asset.path.ends_with(".css"); });
  ASSERT_NE(style, std::ranges::end(table.assets));
  EXPECT_EQ(must(serve_asset(table, style->path)).mime_type, "text/css");
  EXPECT_FALSE(serve_asset(table, "/missing.js"));
  // Paths are not resolved: the page exists, but a path with ".." is refused.
  EXPECT_FALSE(serve_asset(table, "/../index.html"));
  // A PNG file starts with one non-text byte followed by these three letters.
  EXPECT_EQ(table.window_icon_png.substr(1, 3), "PNG");
}

TEST(AppContextTest, ReadsOnlyWholeVersions) {
  EXPECT_EQ(must(parse_release_version("10.0.7")).major, 10u);
  // Exactly three plain numbers are accepted: no missing or extra part, sign, suffix or space.
  for (std::string_view bad :
       {"3.20", "3.20.3.1", "3.x.3", "", "3.20.3-beta", "-1.0.0", "3..3", "3.20.3+b", " 3.20.3"})
    EXPECT_FALSE(parse_release_version(bad)) << bad;
}

}  // namespace
}  // namespace quilvane
