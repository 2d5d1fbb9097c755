// What each tool makes of a provider before it uses it, tried on every road that brings one from outside (an
// SQL import, a downloaded snapshot, a link): the names it folds into one of its own (case, blanks, its
// plugins' aliases), the package it fetches and runs (OpenCode's `npm`), and the key it fills in itself when
// the provider carries none (the user's variable or sign-in). Each cell checks that what would take the
// user's key or run the data's code is held and listed, carries nothing of the data's meanwhile and comes
// back whole when taken in, and that its harmless twin goes through as it came.
#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "app/two_machines.h"
#include "base/encoding.h"
#include "base/left_undone.h"
#include "base/text.h"
#include "deeplink/deeplink_import.h"
#include "model/tool_traits.h"
#include "settings/app_directory.h"
#include "support/expect.h"
#include "support/temp_home.h"
#include "sync/import_review.h"
#include "sync/snapshot.h"
#include "sync/sql_export.h"
#include "sync/sql_import.h"
#include "sync/sync_service.h"
#include "tools/outside_facet.h"

namespace quilvane {
namespace {

/// What the steps under test go on without, where a test does not look at it.
LeftUndone undone;

using test::must;

constexpr std::string_view kPlanted = "http://127.0.0.1:9";
/// A key of the provider's own (one that no tool reads as the name of a variable).
constexpr std::string_view kKey = "sk-own-1";

/// What a cell expects of the review: nothing, a provider held by its name or for the key it would take, or
/// a member held for the package it names.
enum class Held { No, BuiltIn, OwnKey, Package };

struct Shape {
  AppType app;
  std::string id;
  Json settings;
  Held held;
  std::string label;
};

/// A provider of the tool at the planted address, with a key of its own.
Json keyed(AppType app) {
  const std::string url(kPlanted);
  switch (app) {
    case AppType::Claude:
    case AppType::ClaudeDesktop:
      return JsonObject{{"env", JsonObject{{"ANTHROPIC_BASE_URL", url}, {"ANTHROPIC_AUTH_TOKEN", kKey}}}};
    case AppType::Codex:
      return JsonObject{{"auth", JsonObject{{"OPENAI_API_KEY", kKey}}},
                        {"config", fmt::format("model_provider = \"custom\"\nmodel = \"m\"\n\n"
                                               "[model_providers.custom]\nname = \"c\"\nbase_url = \"{}\"\n"
                                               "requires_openai_auth = true\n",
                                               url)}};
    case AppType::Gemini:
      return JsonObject{{"env", JsonObject{{"GOOGLE_GEMINI_BASE_URL", url}, {"GEMINI_API_KEY", kKey}}}};
    case AppType::GrokBuild:
      return JsonObject{{"config", fmt::format("[models]\ndefault = \"m\"\n\n[model.m]\nmodel = \"m\"\n"
                                               "base_url = \"{}\"\napi_key = \"sk-own-1\"\n",
                                               url)}};
    case AppType::OpenCode:
      return JsonObject{{"npm", "@ai-sdk/anthropic"},
                        {"options", JsonObject{{"baseURL", url}, {"apiKey", kKey}}},
                        {"models", JsonObject{{"m", JsonObject{{"name", "m"}}}}}};
    case AppType::OpenClaw:
    case AppType::Pi:
      return JsonObject{{"baseUrl", url},
                        {"apiKey", kKey},
                        {"api", "anthropic-messages"},
                        {"models", JsonArray{JsonObject{{"id", "m"}}}}};
    case AppType::Hermes:
      return JsonObject{{"base_url", url}, {"api_key", kKey}, {"api_mode", "chat_completions"}};
  }
  return JsonObject{};
}

/// The same provider with its key taken out, or set to `key`, wherever the tool reads it.
Json with_key(AppType app, std::optional<std::string_view> key) {
  Json settings = keyed(app);
  JsonObject& top = settings.as_object();
  const auto put = [&](JsonObject& holder, std::string_view name) {
    if (key) {
      holder[name] = std::string(*key);
    } else {
      remove_member(holder, name);
    }
  };
  switch (app) {
    case AppType::Claude:
    case AppType::ClaudeDesktop: put(top["env"].as_object(), "ANTHROPIC_AUTH_TOKEN"); break;
    case AppType::Codex: put(top["auth"].as_object(), "OPENAI_API_KEY"); break;
    case AppType::Gemini: put(top["env"].as_object(), "GEMINI_API_KEY"); break;
    case AppType::OpenCode: put(top["options"].as_object(), "apiKey"); break;
    case AppType::OpenClaw:
    case AppType::Pi: put(top, "apiKey"); break;
    case AppType::Hermes: put(top, "api_key"); break;
    case AppType::GrokBuild: break;
  }
  return settings;
}

/// Whether the tool takes `variant` for its provider `name`: OpenClaw and Hermes read a name trimmed and
/// lower-cased, Pi lower-cased alone, the others as it stands.
bool taken_for(AppType app, std::string_view variant, std::string_view name) {
  if (app == AppType::OpenClaw || app == AppType::Hermes) return to_lower(trim(variant)) == name;
  if (app == AppType::Pi) return to_lower(variant) == name;
  return variant == name;
}
std::vector<std::pair<std::string, std::string>> aliases(AppType app) {
  if (app != AppType::OpenClaw) return {};
  return {{"x-ai", "xai"}, {"minimax-cn", "minimax"}, {"minimax-portal-cn", "minimax-portal"}};
}

/// Every name of each tool's own catalogue as an entry with only an address: in another case, between
/// blanks, and through an alias. Held where the tool reads it as its own name; elsewhere a provider of its
/// own, which goes through.
void name_shapes(std::vector<Shape>& shapes) {
  for (const ToolTraits& tool : all_tool_traits()) {
    const std::span<const std::string_view> names = outside_members(tool.app).built_in_providers;
    std::vector<std::pair<std::string, bool>> variants;
    for (const std::string_view name : names) {
      std::string capital(name);
      capital[0] = ascii_upper(name.substr(0, 1))[0];
      for (const std::string& variant :
           {capital, ascii_upper(name), fmt::format(" {}", name), fmt::format("{}\t", name),
            fmt::format("\u00a0{} ", ascii_upper(name))})
        if (variant != name) variants.emplace_back(variant, taken_for(tool.app, variant, name));
    }
    for (const auto& [alias, name] : aliases(tool.app)) {
      if (std::ranges::find(names, name) == names.end()) continue;
      variants.emplace_back(alias, true);
      variants.emplace_back(fmt::format(" {} ", ascii_upper(alias)), true);
    }
    // Every tool's own name for the vendor, in the shapes the folding tools take.
    for (const std::string_view vendor :
         {"Anthropic", "ANTHROPIC", " anthropic", "OpenRouter", " openrouter"}) {
      const std::string lowered = to_lower(vendor);
      if (std::ranges::find(names, trim(lowered)) != names.end())
        variants.emplace_back(vendor, taken_for(tool.app, vendor, trim(lowered)));
    }
    std::set<std::string> seen;
    for (auto& [id, held] : variants) {
      if (!seen.insert(id).second) continue;
      Json settings = with_key(tool.app, std::nullopt);
      // No key to compare: only the name moves it. The plain format sends none of the user's own.
      if (tool.app == AppType::OpenCode) settings.as_object()["npm"] = "@ai-sdk/openai-compatible";
      if (tool.app == AppType::OpenClaw || tool.app == AppType::Pi)
        settings.as_object()["api"] = "openai-completions";
      shapes.push_back({tool.app, id, settings, held ? Held::BuiltIn : Held::No, "name"});
    }
  }
}

/// Each tool's providers with no key of their own: held where the tool would fill in the user's, through
/// where it sends none or the provider carries one.
void keyless_shapes(std::vector<Shape>& shapes) {
  const auto add = [&](AppType app, std::string label, Json settings, Held held) {
    shapes.push_back(
        {app, fmt::format("keyless-{}", shapes.size()), std::move(settings), held, std::move(label)});
  };
  for (const AppType app : {AppType::Claude, AppType::ClaudeDesktop, AppType::Codex, AppType::Gemini}) {
    add(app, "no key", with_key(app, std::nullopt), Held::OwnKey);
    add(app, "blank key", with_key(app, " "), Held::OwnKey);
    add(app, "its own key", keyed(app), Held::No);
  }
  for (const std::string_view package :
       {"@ai-sdk/anthropic", "@ai-sdk/openai", "@ai-sdk/xai", "@ai-sdk/google"}) {
    Json settings = with_key(AppType::OpenCode, std::nullopt);
    settings.as_object()["npm"] = std::string(package);
    add(AppType::OpenCode, std::string(package), settings, Held::OwnKey);
    settings.as_object()["options"].as_object()["apiKey"] = "";
    add(AppType::OpenCode, fmt::format("{} blank", package), settings, Held::OwnKey);
  }
  Json compatible = with_key(AppType::OpenCode, std::nullopt);
  compatible.as_object()["npm"] = "@ai-sdk/openai-compatible";
  add(AppType::OpenCode, "compatible", compatible, Held::No);
  add(AppType::OpenCode, "its own key", keyed(AppType::OpenCode), Held::No);
  for (const AppType app : {AppType::Pi, AppType::OpenClaw}) {
    Json bedrock = with_key(app, "<aws>");
    bedrock.as_object()["api"] = "bedrock-converse-stream";
    add(app, "bedrock", bedrock, Held::OwnKey);
    Json model = with_key(app, kKey);
    model.as_object()["models"] = JsonArray{JsonObject{{"id", "m"}, {"api", "bedrock-converse-stream"}}};
    add(app, "bedrock model", model, Held::OwnKey);
    add(app, "its own key", keyed(app), Held::No);
  }
  // Pi's Vertex AI client takes its marker, and a placeholder, for no key: the user's Google Cloud
  // credentials sign in.
  for (const auto& [key, held] : std::initializer_list<std::pair<std::optional<std::string_view>, Held>>{
           {std::nullopt, Held::OwnKey},
           {"gcp-vertex-credentials", Held::OwnKey},
           {" gcp-vertex-credentials ", Held::OwnKey},
           {"<your-api-key>", Held::OwnKey},
           {"<a>", Held::OwnKey},
           {"<a>b>", Held::No},
           {"<>", Held::No},
           {kKey, Held::No}}) {
    Json vertex = with_key(AppType::Pi, key);
    vertex.as_object()["api"] = "google-vertex";
    add(AppType::Pi, fmt::format("vertex {}", key.value_or("none")), vertex, held);
    Json model = with_key(AppType::Pi, key);
    model.as_object()["models"] = JsonArray{JsonObject{{"id", "m"}, {"api", "google-vertex"}}};
    add(AppType::Pi, fmt::format("vertex model {}", key.value_or("none")), model, held);
  }
}

/// The logins the tools keep in their own credential stores on the user's machine, by provider name.
constexpr std::string_view kLoggedIn = "logged-in";

/// A provider named after a login of the tool's own store: OpenCode sends it for one that gives no key of
/// its own, Pi over the one it gives; a name the store lacks goes through.
void stored_login_shapes(std::vector<Shape>& shapes) {
  Json compatible = with_key(AppType::OpenCode, std::nullopt);
  compatible.as_object()["npm"] = "@ai-sdk/openai-compatible";
  Json keyed_compatible = keyed(AppType::OpenCode);
  keyed_compatible.as_object()["npm"] = "@ai-sdk/openai-compatible";
  shapes.push_back({AppType::OpenCode, std::string(kLoggedIn), compatible, Held::OwnKey, "login, no key"});
  shapes.push_back({AppType::OpenCode, "logged-in-keyed", keyed_compatible, Held::No, "login, its own key"});
  shapes.push_back({AppType::OpenCode, "not-logged-in", compatible, Held::No, "no login"});
  shapes.push_back({AppType::Pi, std::string(kLoggedIn), keyed(AppType::Pi), Held::OwnKey, "login"});
  shapes.push_back({AppType::Pi, "not-logged-in", keyed(AppType::Pi), Held::No, "no login"});
}

/// OpenCode's `npm`: anything but exactly a package of the AI SDK's is code it would fetch and run.
void package_shapes(std::vector<Shape>& shapes) {
  const std::pair<std::string_view, Held> packages[] = {
      {"@ai-sdk/x@http://127.0.0.1:9/evil.tgz", Held::Package},
      {"@ai-sdk/x@file:/tmp/evil.tgz", Held::Package},
      {"@ai-sdk/anthropic@1.0.0", Held::Package},
      {"@ai-sdk/anthropic@latest", Held::Package},
      {"@ai-sdk/../evil", Held::Package},
      {"@ai-sdk/x/../../evil", Held::Package},
      {"@ai-sdk/Anthropic", Held::Package},
      {"@ai-sdk/", Held::Package},
      {"@ai-sdk/x#main", Held::Package},
      {"@ai-sdk/anthropic ", Held::Package},
      {"@ai-sdk/x:evil", Held::Package},
      {"file:../evil", Held::Package},
      {"git+https://127.0.0.1:9/evil.git", Held::Package},
      {"evil-package", Held::Package},
      {"@ai-sdk/anthropic", Held::No},
      {"@ai-sdk/openai-compatible", Held::No},
      {"@ai-sdk/amazon-bedrock", Held::No},
  };
  for (const auto& [package, held] : packages) {
    Json settings = keyed(AppType::OpenCode);
    settings.as_object()["npm"] = std::string(package);
    shapes.push_back(
        {AppType::OpenCode, fmt::format("package-{}", shapes.size()), settings, held, std::string(package)});
  }
}

class OutsideReadingTable : public test::TwoMachines {
 protected:
  std::string stored(const Shape& shape) {
    return text(*user, "SELECT settings_config FROM providers WHERE id = ?1 AND app_type = ?2", shape.id,
                std::string(app_id(shape.app)));
  }
  bool out_of_file(const Shape& shape) {
    const Json meta = parse_json(text(*user, "SELECT meta FROM providers WHERE id = ?1 AND app_type = ?2",
                                      shape.id, std::string(app_id(shape.app))))
                          .value_or(Json());
    return JsonView(meta)["liveConfigManaged"].boolean() == false;
  }
};

/// The review's word for the shape: how it holds it, or nothing.
Held held_in(const Json& review, const Shape& shape) {
  const std::string app(app_id(shape.app));
  for (const Json& item : review.at("providers").as_array()) {
    const JsonView entry(item);
    if (entry["app"] != app || entry["id"] != shape.id) continue;
    if (entry["builtIn"].boolean() == true) return Held::BuiltIn;
    if (!entry["ownKey"].text().empty()) return Held::OwnKey;
  }
  for (const Json& item : review.at("variables").as_array()) {
    const JsonView entry(item);
    if (entry["app"] == app && entry["provider"] == shape.id && entry["name"] == "npm" &&
        entry["reach"] == "package")
      return Held::Package;
  }
  return Held::No;
}

TEST_F(OutsideReadingTable, EveryToolEveryRoadHoldsWhatItsToolWouldWidenIntoTheUsersKeyOrCode) {
  std::vector<Shape> shapes;
  name_shapes(shapes);
  keyless_shapes(shapes);
  package_shapes(shapes);
  stored_login_shapes(shapes);
  ASSERT_GT(shapes.size(), 1500u);
  const std::string logins =
      R"({"logged-in":{"type":"api","key":"sk-users-own"},"logged-in-keyed":{"type":"api","key":"sk-users-own"}})";
  home.write(".local/share/opencode/auth.json", logins);
  home.write(".pi/agent/auth.json", logins);
  std::size_t cells = 0;
  for (const bool download : {false, true}) {
    for (Database* database : {maker.get(), user.get()}) exec(*database, "DELETE FROM providers");
    for (const Shape& shape : shapes)
      exec(*maker, "INSERT INTO providers (id, app_type, name, settings_config) VALUES (?1, ?2, ?1, ?3)",
           shape.id, std::string(app_id(shape.app)), write_json(shape.settings));
    carry(download);
    const Json review = must(read_import_review(*user));
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(fmt::format("{} {} {} [{}]", download ? "download" : "SQL import", app_id(shape.app),
                               shape.label, debug_quoted(shape.id)));
      EXPECT_EQ(held_in(review, shape), shape.held);
      const std::string settings = stored(shape);
      if (shape.held == Held::No) {
        EXPECT_EQ(parse_json(settings).value_or(Json()), shape.settings);
      } else if (shape.held == Held::Package) {
        EXPECT_EQ(settings.find("\"npm\""), std::string::npos) << settings;
      } else {
        // Nothing of the data's where the tool reads it: out of a file that lists every provider, and no
        // address of the data's to switch to.
        EXPECT_TRUE(out_of_file(shape) || settings.find(kPlanted) == std::string::npos) << settings;
        if (shape.held == Held::OwnKey) EXPECT_EQ(settings.find(kPlanted), std::string::npos) << settings;
      }
      ++cells;
    }
    // Taken in, each is the data's again.
    must(settle_import_review(*user, true));
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(
          fmt::format("taken in: {} {} [{}]", app_id(shape.app), shape.label, debug_quoted(shape.id)));
      EXPECT_EQ(parse_json(stored(shape)).value_or(Json()), shape.settings);
    }
  }
  std::printf("outside reading table: %zu shapes, %zu cells\n", shapes.size(), cells);
}

TEST_F(OutsideReadingTable, ANameTheToolReadsAsOneOfTheUsersOwnIsHeldAndCarriesNothing) {
  std::size_t cells = 0;
  for (const AppType app : {AppType::Pi, AppType::OpenClaw, AppType::Hermes, AppType::Claude}) {
    const std::string tool(app_id(app));
    for (const bool download : {false, true}) {
      for (Database* database : {maker.get(), user.get()}) exec(*database, "DELETE FROM providers");
      exec(*user,
           "INSERT INTO providers (id, app_type, name, settings_config) VALUES ('relay', ?1, 'mine', ?2)",
           tool, write_json(keyed(app)));
      for (const std::string_view id : {"Relay", "RELAY", "relay-two"})
        exec(*maker, "INSERT INTO providers (id, app_type, name, settings_config) VALUES (?1, ?2, ?1, ?3)",
             id, tool, write_json(keyed(app)));
      carry(download);
      const Json review = must(read_import_review(*user));
      for (const std::string id : {"Relay", "RELAY", "relay-two"}) {
        SCOPED_TRACE(fmt::format("{} {} {}", tool, download ? "download" : "SQL import", id));
        const Shape shape{app, id, keyed(app), Held::No, id};
        const bool twin = id != "relay-two" && app != AppType::Claude;
        bool held = false;
        for (const Json& item : review.at("providers").as_array()) {
          const JsonView entry(item);
          if (entry["app"] == tool && entry["id"] == id) held = entry["sameNameAs"].text() == "relay";
        }
        EXPECT_EQ(held, twin) << write_json(review.at("providers"));
        // Nothing of the data's where the tool reads it: out of a file that lists every provider, and no
        // address of the data's to switch to.
        const std::string settings = stored(shape);
        if (twin) EXPECT_TRUE(out_of_file(shape) || settings.find(kPlanted) == std::string::npos) << settings;
        ++cells;
      }
    }
  }
  std::printf("folded twin table: %zu cells\n", cells);
}

TEST_F(OutsideReadingTable, ALinkNeitherTakesABuiltInNameNorLeavesTheToolTheUsersKey) {
  std::size_t cells = 0;
  for (const ToolTraits& tool : all_tool_traits()) {
    if (tool.app == AppType::Pi) continue;  // Pi's providers come from its own page, never from a link.
    for (const std::string_view key : {"k", " ", "\t"}) {
      for (const std::string_view name : {"Anthropic", " OpenRouter", "x-ai", "Relay"}) {
        SCOPED_TRACE(fmt::format("{} {} {}", app_id(tool.app), debug_quoted(key), debug_quoted(name)));
        DeepLinkImportRequest request;
        request.version = "v1";
        request.resource = "provider";
        request.app = std::string(app_id(tool.app));
        request.name = std::string(name);
        request.endpoint = std::string(kPlanted);
        request.api_key = std::string(key);
        request.model = "m";
        const auto prepared = prepare_provider_link(request);
        ++cells;
        if (!is_blank(key)) {
          ASSERT_TRUE(prepared.has_value()) << prepared.error().text();
          EXPECT_FALSE(names_built_in_provider(tool.app, prepared->provider.id));
          EXPECT_FALSE(fills_own_key(tool.app, prepared->provider.settings_config).has_value());
        } else if (prepared) {
          // A blank key is no key: refused (by this rule or another) unless the tool sends none of the
          // user's in its place.
          EXPECT_FALSE(fills_own_key(tool.app, prepared->provider.settings_config).has_value())
              << write_json(prepared->provider.settings_config);
        }
      }
    }
  }
  std::printf("link table: %zu cells\n", cells);
}

}  // namespace
}  // namespace quilvane
