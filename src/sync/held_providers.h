// The providers an import holds back for the review: those the data moves to another address.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "model/app_type.h"
#include "store/database.h"

namespace quilvane {

/// A provider this machine has, current or not, that the data moves to another address keeps this machine's
/// settings until the user takes the data's in, and neither the tool's files nor the proxy use the data's
/// meanwhile: a switch to it would send its key there. The data's current provider, another one than this
/// machine's current one and at another address, is not current. A tool that lists all its providers at
/// once keeps one new to this machine out of its file while it carries a key of this machine's elsewhere.
/// One new here that its tool would fill with the user's own key or sign-in (`fills_own_key`), or that a
/// tool whose file is its catalogue merges into a provider of its own, carries nothing of the data's until
/// the user takes it in.
/// Gives the review's `providers`.
Result<JsonArray> hold_moved_current_providers(sql::Connection& live, sql::Connection& staging);

/// A held provider takes the data's settings; one the data had current is listed for the caller's switch.
Result<> release_held_providers(sql::Connection& live, const JsonArray& providers,
                                std::vector<std::pair<AppType, std::string>>& switches);

}  // namespace quilvane
