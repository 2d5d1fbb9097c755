/*
 * Turns an error, or a kind with values listed by position, into a kind with named parameters, and
 * that into a `Warning`, JSON for the window or text for a column. `named` gives the values their
 * names from `kToldKinds`. `failure_told` takes the kind an error was explicitly told as, and
 * otherwise lets `told_of` derive one from its variant. `specific_told` filters out kinds that add
 * nothing to the text, and both the warnings and `told_as_cause` rely on it.
 */
#include "base/told.h"

#include <span>
#include <vector>

namespace quilvane {

namespace {

// Pairs values with names by position and copies both, so the result does not depend on the views.
// Values beyond the kind's parameters are dropped; parameters without a value are absent from the
// map.
std::map<std::string, std::string> named(Told kind, std::span<const std::string_view> values) {
  std::map<std::string, std::string> params;
  const auto& names = told_kind(kind).params;
  std::size_t at = 0;
  for (const std::string_view value : values) {
    // The size is tested first, as a kind that fills every slot has no empty name to stop at.
    if (at == names.size() || names[at].empty()) break;
    params.emplace(std::string(names[at++]), std::string(value));
  }
  return params;
}

/// The kind an error is told as, from what it is, and its parameters.
std::pair<Told, std::vector<std::string_view>> told_of(const AppError& error) {
  using Kind = AppError::Kind;
  // A field the error lacks becomes an empty text, so its parameter still appears in the map.
  const auto field = [&](std::string_view name) { return error.field(name).value_or(""); };
  switch (error.kind()) {
    case Kind::Config: return {Told::Config, {}};
    case Kind::InvalidInput: return {Told::InvalidInput, {}};
    case Kind::Conflict: return {Told::Conflict, {}};
    case Kind::Io: return {Told::Io, {field("path")}};
    case Kind::IoContext: return {Told::IoContext, {}};
    case Kind::Json: return {Told::Json, {field("path")}};
    case Kind::JsonSerialize: return {Told::JsonSerialize, {}};
    case Kind::Toml: return {Told::Toml, {field("path")}};
    case Kind::Lock: return {Told::Lock, {}};
    case Kind::McpValidation: return {Told::McpValidation, {}};
    case Kind::Message: return {Told::Message, {}};
    case Kind::HttpStatus: {
      const std::string_view status = field("status");
      // 401 and 403 get a kind of their own; the status stays a parameter either way.
      return {status == "401" || status == "403" ? Told::UpstreamRefusedKey : Told::HttpStatus, {status}};
    }
    case Kind::Localized: return {Told::Localized, {field("zh"), field("en")}};
    case Kind::Database: return {Told::Database, {}};
    case Kind::OmoConfigNotFound: return {Told::OmoConfigNotFound, {}};
    case Kind::AllProvidersCircuitOpen: return {Told::AllProvidersCircuitOpen, {}};
    case Kind::NoProvidersConfigured: return {Told::NoProvidersConfigured, {}};
  }
  // Reached only by a value that no case names. The switch has no default, so compilers that warn
  // about unhandled enumerators can point out a new `Kind`.
  return {Told::Failed, {}};
}

Json failure_json(std::string_view message, Told kind, const std::map<std::string, std::string>& params) {
  JsonObject members;
  for (const auto& [name, value] : params) members[name] = value;
  return JsonObject{{"message", message}, {"kind", told_kind(kind).name}, {"params", std::move(members)}};
}

}  // namespace

Warning warning(Told kind, std::initializer_list<std::string_view> values, std::string_view detail) {
  return Warning{kind, named(kind, std::span(values.begin(), values.size())), std::string(detail)};
}

Warning warning(Told kind, std::initializer_list<std::string_view> values, const AppError& cause) {
  return warning(kind, values, cause.text(), cause);
}

Warning warning(Told kind, std::initializer_list<std::string_view> values, std::string_view detail,
                const AppError& cause) {
  Warning named = warning(kind, values, detail);
  // Stays empty when the cause has only a text to offer; the detail is kept regardless.
  named.reason = specific_told(cause);
  return named;
}

FailureTold failure_told(const AppError& error) {
  // An explicit kind comes first: `coded_failure` builds a plain message error, which its variant
  // alone would report as `Told::Message`.
  if (const auto told = error.told()) {
    const std::vector<std::string_view> values(error.told_values().begin(), error.told_values().end());
    return {*told, named(*told, values)};
  }
  const auto [kind, values] = told_of(error);
  return {kind, named(kind, values)};
}

FailureTold failure_told(Told kind, std::initializer_list<std::string_view> values) {
  return {kind, named(kind, std::span(values.begin(), values.size()))};
}

std::optional<FailureTold> specific_told(const AppError& error) {
  FailureTold told = failure_told(error);
  if (told.kind == Told::Failed || told.kind == Told::Message) return std::nullopt;
  return told;
}

// Returns `error` unchanged when the cause is no more specific than a text.
AppError told_as_cause(AppError error, const AppError& cause) {
  const auto told = specific_told(cause);
  if (!told) return error;
  std::vector<std::string> values;
  // `told_as` takes values by position, but the map is sorted by name: for `SkillEntryLeft` it
  // yields "skill" before "tool". Walking the table restores the table's order.
  for (const std::string_view name : told_kind(told->kind).params) {
    if (name.empty()) break;
    const auto found = told->params.find(std::string(name));
    // A missing parameter leaves an empty text in its place; skipping it would shift later values
    // under the wrong names.
    values.push_back(found == told->params.end() ? std::string() : found->second);
  }
  return std::move(error).told_as(told->kind, std::move(values));
}

AppError coded_failure(Told kind, std::string_view code,
                       const std::vector<std::pair<std::string, std::string>>& context,
                       std::optional<std::string_view> suggestion) {
  std::vector<std::string> values;
  for (const std::string_view name : told_kind(kind).params) {
    if (name.empty()) break;
    std::string value;
    for (const auto& [key, given] : context) {
      // No break here, so the last of several entries with the same key wins; a name absent from
      // the context gets an empty text.
      if (key == name) value = given;
    }
    values.push_back(std::move(value));
  }
  return AppError::message(format_coded_error(code, context, suggestion)).told_as(kind, std::move(values));
}

Json told_failure(const AppError& error) {
  const FailureTold told = failure_told(error);
  return failure_json(error.text(), told.kind, told.params);
}

Json told_failure(std::string_view message, Told kind, std::initializer_list<std::string_view> values) {
  return failure_json(message, kind, named(kind, std::span(values.begin(), values.size())));
}

std::optional<std::string> told_column(const std::optional<FailureTold>& told) {
  if (!told) return std::nullopt;
  return write_json(to_json(*told));
}

std::optional<FailureTold> told_from_column(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto read = from_json_text<FailureTold>(*text);
  // A parse error is dropped, and the caller sees the same as for an empty column.
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace quilvane
