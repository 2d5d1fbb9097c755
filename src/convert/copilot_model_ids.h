// Claude model ids as GitHub Copilot knows them (a dotted version, no date), and the choice of the newest
// model of the same family from an account's live model list.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"

namespace quilvane {

/// The Copilot form of a Claude model id, or none when no rewrite applies.
std::optional<std::string> copilot_model_id_from_claude(std::string_view model);

/// The body with its "model" in the Copilot form.
Json normalize_copilot_request_model(Json body);

/// The id to send instead, chosen from the ids of the account's model list; none to keep the model.
std::optional<std::string> resolve_copilot_model(std::string_view model,
                                                 std::span<const std::string> model_ids);

}  // namespace quilvane
