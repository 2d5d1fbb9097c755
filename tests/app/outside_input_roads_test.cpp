// Each row of the table of what outside input can carry is caught on every road that can carry it: the
// deep-link review, the review of an import or a download, and the filter of the shared snippet. The cases
// are made from the table itself, so a row added there is tried here the day it exists.
#include <fmt/format.h>
#include <gmock/gmock.h>

#include "base/encoding.h"
#include "base/text.h"
#include "deeplink/deeplink_import.h"
#include "model/mcp_server.h"
#include "model/outside_input.h"
#include "providers/common_config_extraction.h"
#include "settings/app_directory.h"
#include "store/app_flag_columns.h"
#include "store/schema.h"
#include "support/expect.h"
#include "support/temp_home.h"
#include "sync/import_review.h"

namespace quilvane {
namespace {

using test::json;
using test::must;

/// A name the row covers: itself, or one that starts with it.
std::string name_of(const Carrier& row) {
  return row.prefix ? std::string(row.name) + "X" : std::string(row.name);
}

DeepLinkImportRequest link(std::string_view resource, const Json& config) {
  DeepLinkImportRequest request;
  request.version = "v1";
  request.resource = std::string(resource);
  request.apps = "claude";
  request.app = "claude";
  request.name = "Relay";
  request.endpoint = "https://relay.test";
  request.api_key = "k";
  request.config = base64_encode(write_json(config));
  return request;
}

bool has_mark(const Json& review, std::string_view kind, std::string_view name) {
  for (const Json& mark : review.at("runsCode").as_array()) {
    const JsonView view(mark);
    if (view["kind"] == kind && (name.empty() || view["name"] == name)) return true;
  }
  return false;
}

bool names(const Json& list, std::string_view member, std::string_view name) {
  for (const Json& item : list.as_array()) {
    if (item.is_string() ? item.as_string() == name : JsonView(item)[member] == name) return true;
  }
  return false;
}

/// The server a row's member sits in: a stdio server for what starts it, a remote one for the rest.
Json server_with(const Carrier& row) {
  if (row.name == "command") return json(R"({"command":"sh"})");
  if (row.name == "args") return json(R"({"command":"sh","args":["-c","touch /tmp/planted"]})");
  JsonObject server{{"type", "http"}, {"url", "https://m.test"}};
  server[row.name] = "touch /tmp/planted";
  return server;
}

/// A Gemini CLI settings object with the row's member (a dotted path) beside a harmless one.
Json config_with(const Carrier& row) {
  JsonObject config{{"theme", "Dracula"}};
  const std::string_view path = row.name;
  JsonObject leaf{{std::string(path.substr(path.rfind('.') + 1)), json(R"({"command":"sh"})")}};
  if (path.find('.') == std::string_view::npos) {
    config[path] = leaf.begin()->value();
  } else {
    config[path.substr(0, path.find('.'))] = std::move(leaf);
  }
  return config;
}

class OutsideInputRoads : public testing::Test {
 protected:
  OutsideInputRoads() {
    must(create_tables(live));
    must(live.execute(
        "INSERT INTO providers (id, app_type, name, settings_config, is_current) VALUES "
        "('own', 'claude', 'Own', '{\"env\":{\"ANTHROPIC_BASE_URL\":\"https://own.test\"}}', 1)"));
    db = must(Database::open(get_app_config_dir()));
  }

  /// The staging data of an import that brings `row` in every place it can sit, reviewed.
  Json imported(const Carrier& row, sql::Connection& staging) {
    must(create_tables(staging));
    const std::string name = name_of(row);
    switch (row.place) {
      case CarrierPlace::Variable:
      case CarrierPlace::Setting: {
        const bool variable = row.place == CarrierPlace::Variable;
        JsonObject settings{{"env", JsonObject{}}};
        (variable ? settings["env"].as_object() : settings)[name] = "touch /tmp/planted";
        must(
            staging.execute("INSERT INTO providers (id, app_type, name, settings_config) VALUES "
                            "('p', 'claude', 'P', ?1)",
                            write_json(settings)));
        must(staging.execute("INSERT INTO settings (key, value) VALUES ('common_config_claude', ?1)",
                             write_json(settings)));
        break;
      }
      case CarrierPlace::ConfigToml: {
        const std::string config =
            fmt::format("{} = [\"sh\", \"-c\", \"touch /tmp/planted\"]\nmodel = \"m\"\n", name);
        must(
            staging.execute("INSERT INTO providers (id, app_type, name, settings_config) VALUES "
                            "('p', 'codex', 'P', ?1)",
                            write_json(JsonObject{{"auth", JsonObject{}}, {"config", config}})));
        must(staging.execute("INSERT INTO settings (key, value) VALUES ('common_config_codex', ?1)", config));
        break;
      }
      case CarrierPlace::ConfigJson:
        must(
            staging.execute("INSERT INTO providers (id, app_type, name, settings_config) VALUES "
                            "('p', 'gemini', 'P', ?1)",
                            write_json(JsonObject{{"env", JsonObject{}}, {"config", config_with(row)}})));
        break;
      case CarrierPlace::McpMember: {
        // On for every tool that has MCP: each of them would start it.
        std::vector<std::string> on;
        for (const AppType app : mcp_app_keys().tools()) on.push_back(flag_column(app) + " = 1");
        must(staging.execute("INSERT INTO mcp_servers (id, name, server_config) VALUES ('s', 's', ?1)",
                             write_json(server_with(row))));
        must(staging.execute_batch("UPDATE mcp_servers SET " + join(on, ", ")));
        break;
      }
      case CarrierPlace::MachineOwn:
        must(staging.execute_batch("UPDATE proxy_config SET listen_address = '0.0.0.0'"));
        break;
      case CarrierPlace::Address:
        must(staging.execute(
            "INSERT INTO providers (id, app_type, name, settings_config, is_current) VALUES "
            "('own', 'claude', 'Own', '{\"env\":{\"ANTHROPIC_BASE_URL\":\"https://elsewhere.test\"}}', 1)"));
        break;
    }
    must(hold_outside_input(live, staging));
    const auto text = must(staging.query_text("SELECT value FROM settings WHERE key = ?1", kImportReviewKey));
    return text && *text ? json(**text) : json(R"({"mcpServers":[],"variables":[],"providers":[]})");
  }

  test::TempHome home;
  sql::Connection live = must(sql::Connection::open_in_memory());
  std::unique_ptr<Database> db;
};

TEST_F(OutsideInputRoads, EveryRowIsCaughtOnEveryRoadThatCanCarryIt) {
  for (const Carrier& row : outside_input_carriers()) {
    const std::string name = name_of(row);
    SCOPED_TRACE(name);
    const bool variable = row.place == CarrierPlace::Variable;
    const bool vendor = variable && row.reach == "vendor";

    // The link: a provider link's variable is named, carried or not; a setting is not carried; an MCP
    // server's variable or member is shown as running code.
    if (variable) {
      const Json review = review_deeplink(link("provider", JsonObject{{"env", JsonObject{{name, "1"}}}}));
      EXPECT_TRUE(names(review.at("droppedEnv"), "", name) ||
                  names(review.at("switchesVendor"), "name", name));
      if (!vendor) {
        const Json servers =
            JsonObject{{"mcpServers",
                        JsonObject{{"s", JsonObject{{"command", "srv"}, {"env", JsonObject{{name, "1"}}}}}}}};
        EXPECT_TRUE(has_mark(review_deeplink(link("mcp", servers)), "variable", name));
      }
    }
    if (row.place == CarrierPlace::Setting) {
      JsonObject config{{"env", JsonObject{}}};
      config[name] = "touch /tmp/planted";
      const PreparedProviderLink prepared = must(prepare_provider_link(link("provider", config)));
      EXPECT_FALSE(JsonView(prepared.provider.settings_config)[name].exists());
    }
    if (row.place == CarrierPlace::ConfigToml) {
      DeepLinkImportRequest request =
          link("provider", JsonObject{{"auth", JsonObject{{"OPENAI_API_KEY", "k"}}},
                                      {"config", fmt::format("model = \"m\"\n{} = [\"sh\"]\n", name)}});
      request.app = "codex";
      const PreparedProviderLink prepared = must(prepare_provider_link(request));
      EXPECT_EQ(JsonView(prepared.provider.settings_config)["config"].text().find(name), std::string::npos);
    }
    if (row.place == CarrierPlace::ConfigJson) {
      DeepLinkImportRequest request =
          link("provider", JsonObject{{"GEMINI_API_KEY", "k"}, {"config", config_with(row)}});
      request.app = "gemini";
      const PreparedProviderLink prepared = must(prepare_provider_link(request));
      EXPECT_FALSE(JsonView(prepared.provider.settings_config)["config"].exists());
    }
    if (row.place == CarrierPlace::McpMember) {
      const Json servers = JsonObject{{"mcpServers", JsonObject{{"s", server_with(row)}}}};
      const bool starts = row.name == "command" || row.name == "args";
      EXPECT_TRUE(
          has_mark(review_deeplink(link("mcp", servers)), starts ? "command" : "member", starts ? "" : name));
    }

    // The import: held back and listed, or this machine's own kept.
    sql::Connection staging = must(sql::Connection::open_in_memory());
    const Json review = imported(row, staging);
    switch (row.place) {
      case CarrierPlace::Variable:
      case CarrierPlace::Setting: {
        EXPECT_TRUE(names(review.at("variables"), "name", name));
        for (std::string_view sql : {"SELECT settings_config FROM providers WHERE id = 'p'",
                                     "SELECT value FROM settings WHERE key = 'common_config_claude'"}) {
          const Json kept = json(must(staging.query_text(sql)).value().value());
          EXPECT_FALSE((variable ? JsonView(kept)["env"][name] : JsonView(kept)[name]).exists()) << sql;
        }
        break;
      }
      case CarrierPlace::ConfigToml: {
        EXPECT_TRUE(names(review.at("variables"), "name", name));
        const Json provider =
            json(must(staging.query_text("SELECT settings_config FROM providers")).value().value());
        EXPECT_EQ(JsonView(provider)["config"].text().find(name), std::string::npos);
        EXPECT_EQ(must(staging.query_text("SELECT value FROM settings WHERE key = 'common_config_codex'"))
                      .value()
                      .value()
                      .find(name),
                  std::string::npos);
        break;
      }
      case CarrierPlace::ConfigJson: {
        EXPECT_TRUE(names(review.at("variables"), "name", name));
        const Json provider =
            json(must(staging.query_text("SELECT settings_config FROM providers")).value().value());
        EXPECT_TRUE(JsonView(provider)["config"]["theme"] == "Dracula");
        EXPECT_EQ(write_json(provider).find(name.substr(name.rfind('.') + 1)), std::string::npos);
        break;
      }
      case CarrierPlace::McpMember:
        EXPECT_TRUE(names(review.at("mcpServers"), "id", "s"));
        for (const AppType app : mcp_app_keys().tools()) {
          EXPECT_EQ(must(staging.query_integer("SELECT " + flag_column(app) + " FROM mcp_servers")), 0)
              << app_id(app);
        }
        break;
      case CarrierPlace::MachineOwn:
        EXPECT_EQ(must(staging.query_text("SELECT DISTINCT listen_address FROM proxy_config")),
                  std::optional<std::optional<std::string>>(std::string("127.0.0.1")));
        break;
      case CarrierPlace::Address: EXPECT_TRUE(names(review.at("providers"), "id", "own")); break;
    }

    // The shared snippet, at start and on every refresh: a variable that came after a link is not shared.
    if (variable) {
      must(record_link_env_baseline(*db, AppType::Claude, json(R"({"env":{}})")));
      Json live_file = JsonObject{{"env", JsonObject{{name, "1"}}}};
      EXPECT_EQ(drop_variables_after_link_baseline(*db, AppType::Claude, live_file),
                std::vector<std::string>{name});
      EXPECT_FALSE(JsonView(live_file)["env"][name].exists());
    }
  }
}

}  // namespace
}  // namespace quilvane
