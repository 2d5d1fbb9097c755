// What the review holds never takes this machine's own value with it: every tool x every kind of member
// the review holds (a kept member whose text the checks refuse, one of a kind it may not hold, one that runs
// code, one no list names, an item of a list, a TOML text that does not read) x the roads of an import (an
// SQL file, a downloaded snapshot), in a provider this machine has with its own value at that place and in
// the common snippet. Each cell checks the stored row whole: this machine's until the user takes the data's
// in, still this machine's once the data is left out, and the data's once it is taken in. The members are
// made from each tool's table of kept members and the table of code-running members, so that a row added
// there is tried here the day it exists.
#include <fmt/format.h>
#include <gmock/gmock.h>

#include "app/member_paths.h"
#include "app/two_machines.h"
#include "base/left_undone.h"
#include "base/text.h"
#include "formats/toml_document.h"
#include "model/outside_input.h"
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

using test::json;
using test::must;

using test::Pieces;
using test::pieces_of;
using test::set_at;

/// One member this machine and the data hold differently, at one place.
struct Member {
  bool toml = false;
  Pieces path;
  Json own;
  Json theirs;
};

/// This machine's value of a kept member's kind, and the data's that the checks refuse there: a text that
/// breaks its line, or an object where a scalar belongs.
Member kept(bool toml, const KeptMember& member) {
  const Json refused = JsonObject{{"planted", "touch /tmp/planted"}};
  switch (member.leaf) {
    case Leaf::Number: return {toml, pieces_of(member.path), Json(7), refused};
    case Leaf::Switch: return {toml, pieces_of(member.path), Json(true), refused};
    case Leaf::Scalar: return {toml, pieces_of(member.path), Json("own"), refused};
    case Leaf::Texts: return {toml, pieces_of(member.path), JsonArray{"own"}, JsonArray{"m\nX=1"}};
    default: return {toml, pieces_of(member.path), Json("own-value"), Json("m #\u2028X=http://127.0.0.1:9")};
  }
}

/// Whether a place is inside another or holds it: one of the two is left to its own cell.
bool overlaps(const Pieces& one, const Pieces& other) {
  const std::size_t size = std::min(one.size(), other.size());
  return std::equal(one.begin(), one.begin() + static_cast<std::ptrdiff_t>(size), other.begin());
}

/// The members of a provider's settings of the tool that the review holds.
std::vector<Member> members_of(const ToolTraits& tool) {
  const OutsideMembers& facet = outside_members(tool.app);
  const bool toml = !facet.toml_member.empty();
  std::vector<Member> members;
  for (const KeptMember& member : facet.settings) members.push_back(kept(false, member));
  for (const KeptMember& member : facet.shared) members.push_back(kept(toml, member));
  for (const KeptMember& member : facet.toml) members.push_back(kept(true, member));
  // What runs code, where the tool reads it: a variable of its `env`, a settings file it carries.
  const bool env =
      std::ranges::any_of(facet.settings, [](const KeptMember& m) { return m.path.starts_with("env."); });
  const bool config_json =
      std::ranges::any_of(facet.settings, [](const KeptMember& m) { return m.path.starts_with("config."); });
  for (const Carrier& row : outside_input_carriers()) {
    const std::string name = row.prefix ? std::string(row.name) + "X" : std::string(row.name);
    Pieces path = pieces_of(name);
    if (row.place == CarrierPlace::Variable && env) {
      members.push_back({false, {"env", name}, Json("own-value"), Json("touch /tmp/planted")});
    } else if (row.place == CarrierPlace::ConfigJson && config_json) {
      path.insert(path.begin(), "config");
      members.push_back({false, path, Json("own-value"), Json("touch /tmp/planted")});
    } else if (row.place == CarrierPlace::ConfigToml && toml) {
      members.push_back({true, path, Json("own-value"), Json("touch /tmp/planted")});
    }
  }
  // One that no list names, in the settings and in the TOML text.
  members.push_back({false, {"futureMember"}, Json("own"), Json("theirs")});
  if (toml) members.push_back({true, {"future_member"}, Json("own"), Json("theirs")});
  return members;
}

/// The settings with one member set, in the TOML text at `toml_member` or in the object; none where the
/// TOML text cannot hold it there (a table below a text).
std::optional<Json> with_member(Json settings, std::string_view toml_member, const Pieces& path,
                                const Json& value, bool toml) {
  if (!toml) {
    set_at(settings, path, value);
    return settings;
  }
  Json& text = settings.as_object()[toml_member];
  auto document = must(toml::Document::parse(text.is_string() ? text.as_string() : std::string_view()));
  if (!document.set(toml::KeyPath(path.begin(), path.end()), value)) return std::nullopt;
  text = document.print();
  return settings;
}

/// A provider of the tool at an address with a key and a model, in each tool's shape: the members the
/// cells set go in beside them.
Json base_settings(const ToolTraits& tool) {
  const OutsideMembers& facet = outside_members(tool.app);
  Json settings = JsonObject{};
  for (const KeptMember& member : facet.settings) {
    if (member.leaf == Leaf::Address || member.leaf == Leaf::Key || member.leaf == Leaf::Model)
      set_at(settings, pieces_of(member.path), Json(member.leaf == Leaf::Address ? "https://own.test" : "k"));
  }
  if (!facet.toml_member.empty()) settings.as_object()[facet.toml_member] = "model = \"m\"\n";
  return settings;
}

/// The settings as a reader compares them: a TOML text by what it holds.
Json compared(const Json& settings, std::string_view toml_member) {
  Json read = settings;
  if (Json* text = read.is_object() ? read.as_object().if_contains(toml_member) : nullptr;
      text && text->is_string()) {
    if (auto document = toml::Document::parse(text->as_string())) *text = document->to_json();
  }
  return read;
}

struct Cell {
  AppType app;
  std::string id;
  Json own;
  Json theirs;
};

/// The cells of the tool's providers: each member alone; an item of a list where the tool's settings hold
/// one; and, where the settings carry a TOML text, one that does not read.
std::vector<Cell> provider_cells(const ToolTraits& tool, std::size_t& counter) {
  const OutsideMembers& facet = outside_members(tool.app);
  const Json base = base_settings(tool);
  std::vector<Cell> cells;
  const auto cell = [&](Json own, Json theirs) {
    cells.push_back({tool.app, fmt::format("c{}", counter++), std::move(own), std::move(theirs)});
  };
  for (const Member& member : members_of(tool)) {
    auto own = with_member(base, facet.toml_member, member.path, member.own, member.toml);
    auto theirs = with_member(base, facet.toml_member, member.path, member.theirs, member.toml);
    if (own && theirs) cell(std::move(*own), std::move(*theirs));
  }
  // A list where a kept member's name is any one with members of its own: its first item a text, which is
  // no such member, and one more added.
  std::vector<Pieces> lists;
  for (const MemberPatterns patterns :
       {facet.settings, facet.toml_member.empty() ? facet.shared : MemberPatterns{}}) {
    for (const KeptMember& member : patterns) {
      const std::vector<std::string_view> named = split(member.path, ".");
      const auto any = std::ranges::find(named, "*");
      if (any == named.begin() || any == named.end() || any + 1 == named.end()) continue;
      const Pieces prefix(named.begin(), any);
      if (std::ranges::find(lists, prefix) == lists.end()) lists.push_back(prefix);
    }
  }
  for (const Pieces& prefix : lists) {
    // Where an item may be a text itself (Hermes' models by name), the text is kept.
    const std::string item = join(prefix, ".") + ".*";
    if (std::ranges::any_of(facet.settings, [&](const KeptMember& m) { return m.path == item; })) continue;
    Json own = base;
    set_at(own, prefix, JsonArray{JsonObject{{"id", "m"}}, JsonObject{{"id", "n"}}});
    Json theirs = base;
    set_at(theirs, prefix, JsonArray{"planted", JsonObject{{"id", "n"}}, "more"});
    cell(std::move(own), std::move(theirs));
  }
  if (!facet.toml_member.empty()) {
    Json theirs = base;
    theirs.as_object()[facet.toml_member] = "= not a TOML text";
    cell(base, std::move(theirs));
  }
  return cells;
}

/// This machine's snippet and the data's, each member of the snippet's table at a place of its own, and the
/// provider's own address and key, which a snippet never sets.
std::pair<std::string, std::string> snippets_of(const ToolTraits& tool) {
  const OutsideMembers& facet = outside_members(tool.app);
  const bool toml = tool.common_snippet == CommonSnippet::Toml;
  std::vector<Member> members;
  for (const MemberPatterns patterns : {facet.snippet, facet.shared}) {
    for (const KeptMember& member : patterns) members.push_back(kept(toml, member));
  }
  for (const std::string_view own : tool.snippet_never_sets)
    members.push_back({toml, pieces_of(own), Json("https://own.test"), Json("http://127.0.0.1:9")});
  members.push_back({toml, {"future_member"}, Json("own"), Json("theirs")});
  std::vector<Pieces> placed;
  Json own = JsonObject{{"model_reasoning_effort", "high"}};
  Json theirs = own;
  for (const Member& member : members) {
    if (std::ranges::any_of(placed, [&](const Pieces& at) { return overlaps(at, member.path); })) continue;
    placed.push_back(member.path);
    set_at(own, member.path, member.own);
    set_at(theirs, member.path, member.theirs);
  }
  if (!toml) return {write_json(own), write_json(theirs)};
  const auto print = [](const Json& tree) {
    toml::Document document;
    for (const auto& entry : tree.as_object()) must(document.set({std::string(entry.key())}, entry.value()));
    return document.print();
  };
  return {print(own), print(theirs)};
}

Json snippet_read(const ToolTraits& tool, std::string_view text) {
  if (tool.common_snippet == CommonSnippet::Toml) return must(toml::Document::parse(text)).to_json();
  return json(text);
}

class OwnValuesTable : public test::TwoMachines {};

TEST_F(OwnValuesTable, WhatTheReviewHoldsKeepsThisMachinesValueUntilTheUserTakesTheDatasIn) {
  std::vector<Cell> cells;
  std::vector<std::tuple<const ToolTraits*, std::string, std::string>> snippets;
  std::size_t counter = 0;
  for (const ToolTraits& tool : all_tool_traits()) {
    for (Cell& cell : provider_cells(tool, counter)) {
      for (auto [database, settings] : {std::pair{maker.get(), &cell.theirs}, {user.get(), &cell.own}}) {
        exec(*database, "INSERT INTO providers (id, app_type, name, settings_config) VALUES (?1, ?2, ?1, ?3)",
             cell.id, std::string(app_id(tool.app)), write_json(*settings));
      }
      cells.push_back(std::move(cell));
    }
    if (tool.common_snippet == CommonSnippet::None) continue;
    auto [own, theirs] = snippets_of(tool);
    const std::string key = fmt::format("common_config_{}", app_id(tool.app));
    exec(*maker, "INSERT INTO settings (key, value) VALUES (?1, ?2)", key, theirs);
    exec(*user, "INSERT INTO settings (key, value) VALUES (?1, ?2)", key, own);
    snippets.emplace_back(&tool, std::move(own), std::move(theirs));
  }

  std::size_t checked = 0;
  // Every row and snippet as one side has it: this machine's (`own`) or the data's.
  const auto rows_are = [&](std::string_view when, bool own) {
    SCOPED_TRACE(when);
    for (const Cell& cell : cells) {
      const std::string app(app_id(cell.app));
      const std::string_view toml_member = outside_members(cell.app).toml_member;
      const Json stored = json(
          text(*user, "SELECT settings_config FROM providers WHERE id = ?1 AND app_type = ?2", cell.id, app));
      EXPECT_EQ(compared(stored, toml_member), compared(own ? cell.own : cell.theirs, toml_member))
          << app << " " << write_json(cell.theirs);
      ++checked;
    }
    for (const auto& [tool, own_text, their_text] : snippets) {
      const std::string stored = text(*user, "SELECT value FROM settings WHERE key = ?1",
                                      fmt::format("common_config_{}", app_id(tool->app)));
      EXPECT_EQ(snippet_read(*tool, stored), snippet_read(*tool, own ? own_text : their_text))
          << app_id(tool->app) << " snippet";
      ++checked;
    }
  };
  // Every cell is listed, under its provider.
  const auto all_listed = [&](const Json& review) {
    for (const Cell& cell : cells) {
      const bool listed = std::ranges::any_of(review.at("variables").as_array(), [&](const Json& item) {
        return JsonView(item)["provider"] == cell.id && JsonView(item)["app"] == app_id(cell.app);
      });
      EXPECT_TRUE(listed) << app_id(cell.app) << " " << write_json(cell.theirs);
    }
  };
  const std::string sql = must(export_sql_snapshot(*maker));
  const SyncSnapshot snapshot = must(build_sync_snapshot(*maker_sync));
  const std::vector<std::pair<std::string_view, std::function<void()>>> roads = {
      {"SQL import", [&] { must(import_sql_text(*user, sql, undone)); }},
      {"snapshot download",
       [&] { must(apply_sync_snapshot(*user_sync, snapshot.db_sql, snapshot.skills_zip, undone)); }},
  };
  for (const auto& [road, bring] : roads) {
    SCOPED_TRACE(road);
    bring();
    all_listed(must(read_import_review(*user)));
    rows_are("held", true);
    must(settle_import_review(*user, false));
    rows_are("left out", true);
  }
  for (const auto& [road, bring] : roads) {
    SCOPED_TRACE(road);
    bring();
    must(settle_import_review(*user, true));
    rows_are("taken in", false);
    // This machine's own again, for the next road.
    for (const Cell& cell : cells)
      exec(*user, "UPDATE providers SET settings_config = ?1 WHERE id = ?2 AND app_type = ?3",
           write_json(cell.own), cell.id, std::string(app_id(cell.app)));
    for (const auto& [tool, own_text, their_text] : snippets)
      exec(*user, "UPDATE settings SET value = ?1 WHERE key = ?2", own_text,
           fmt::format("common_config_{}", app_id(tool->app)));
  }
  RecordProperty("cells", static_cast<int>(checked));
  std::printf("own values table: %zu providers and %zu snippets over %zu tools, %zu cells\n", cells.size(),
              snippets.size(), all_tool_traits().size(), checked);
}

}  // namespace
}  // namespace quilvane
