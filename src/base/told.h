// What the window is told: a failure or a warning as its kind (base/told_kinds.h) and its parameters. The
// window has the words for each kind in its languages and writes them when it shows them; the core's own text
// of the cause goes with it, for the details, and is never read for its meaning.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record.h"
#include "base/told_kinds.h"

namespace quilvane {

constexpr auto enum_names(Told) {
  std::array<EnumName<Told>, std::size(kToldKinds)> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = {kToldKinds[i].told, kToldKinds[i].name};
  return names;
}

/// A failure's kind and parameters, kept beside its text where the text is stored, so that the window words
/// it in the language in force when it shows it.
struct FailureTold {
  Told kind = Told::Failed;
  std::map<std::string, std::string> params;

  bool operator==(const FailureTold&) const = default;

  static constexpr auto fields =
      record("FailureTold", required("kind", &FailureTold::kind), required("params", &FailureTold::params));
};

/// One warning as the window is told it: its kind, its parameters by name, and the core's own text of what
/// went wrong, for the details.
struct Warning {
  Told kind = Told::Failed;
  std::map<std::string, std::string> params;
  std::string detail;
  /// What the failure behind it was, where the core knows more of it than its text.
  std::optional<FailureTold> reason;

  bool operator==(const Warning&) const = default;

  static constexpr auto fields =
      record("Warning", required("kind", &Warning::kind), required("params", &Warning::params),
             required("detail", &Warning::detail), optional("reason", &Warning::reason).omit_none());
};

/// What the window is told of `error`: the kind it was told as, else the one its variant is.
FailureTold failure_told(const AppError& error);
/// `kind` with `values` under its parameters' names, in their order.
FailureTold failure_told(Told kind, std::initializer_list<std::string_view> values = {});
/// The same, where that says more than a plain text does.
std::optional<FailureTold> specific_told(const AppError& error);
/// `error` told to the window as `cause` is, where that says more than a plain text: a failure that heads
/// its cause's text with its own keeps the cause's kind and parameters.
AppError told_as_cause(AppError error, const AppError& cause);

/// `kind` with `values` under its parameters' names, in their order, and the cause's text.
Warning warning(Told kind, std::initializer_list<std::string_view> values = {}, std::string_view detail = "");
/// The same, the cause being an error, whose kind goes with it.
Warning warning(Told kind, std::initializer_list<std::string_view> values, const AppError& cause);
/// The same, with a text of its own for the details.
Warning warning(Told kind, std::initializer_list<std::string_view> values, std::string_view detail,
                const AppError& cause);

/// A failure whose text is a code with its context (`format_coded_error`), told as `kind`, each of its
/// parameters the context's value of that name.
AppError coded_failure(Told kind, std::string_view code,
                       const std::vector<std::pair<std::string, std::string>>& context,
                       std::optional<std::string_view> suggestion);

/// A failure's kind as it is kept in a text column beside the failure's text: none for none.
std::optional<std::string> told_column(const std::optional<FailureTold>& told);
/// The kind kept so: none where the column holds none, or what this version cannot read.
std::optional<FailureTold> told_from_column(const std::optional<std::string>& text);

/// A failure as the window is told it: `{"message": its display text, "kind", "params"}`.
Json told_failure(const AppError& error);
/// A failure the core has only a text for, told as `kind`.
Json told_failure(std::string_view message, Told kind = Told::Failed,
                  std::initializer_list<std::string_view> values = {});

}  // namespace quilvane
