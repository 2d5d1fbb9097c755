// Whose each part of the data is, the one table that an SQL import and a downloaded snapshot read: every
// table's columns, every settings key and every member of a provider's `meta`, each marked as the user's data
// (taken in as it comes), this machine's (kept as this machine has it, whatever the data says), or what runs
// code or routes a request or a key (judged, and held in the import review until the user takes it in).
// What the table does not name is held, as an unknown member of a provider's settings is. A restore of the
// program's own backup reads none of it: the backup is this machine's, and comes back whole.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace quilvane {

enum class DataOwner {
  /// The user's data: taken in.
  User,
  /// This machine's: the data's is dropped, and this machine's value stays (none where it has none).
  Machine,
  /// Runs code or routes a request or a key: judged by `judge`, and held until the user takes it in.
  Judged,
};

/// Some columns of one table, by their names, separated by spaces.
struct DataColumns {
  std::string_view table;
  std::string_view columns;
  DataOwner owner;
  /// What judges a `Judged` column, as `hold_outside_input` names it.
  std::string_view judge = {};
};

/// A settings key, or a pattern with one "*" standing for any text (an app's id).
struct DataSetting {
  std::string_view key;
  DataOwner owner;
  std::string_view judge = {};
};

/// A member of a provider's stored `meta` (and of a universal provider's).
struct DataMember {
  std::string_view member;
  DataOwner owner;
  /// What a held member does, as the review words it.
  std::string_view reach = {};
};

/// The tables' columns.
std::span<const DataColumns> data_columns();
/// The settings keys, the first that matches a key deciding.
std::span<const DataSetting> data_settings();
/// The members of a provider's `meta`.
std::span<const DataMember> data_meta_members();

/// What the table says of a column, a key or a member; nothing for one it does not name.
std::optional<DataColumns> column_entry(std::string_view table, std::string_view column);
std::optional<DataSetting> setting_entry(std::string_view key);
std::optional<DataMember> meta_member_entry(std::string_view member);

/// Whether `key` matches `pattern` (one "*" standing for any text of one or more characters).
bool key_matches(std::string_view pattern, std::string_view key);

}  // namespace quilvane
