// Request optimisers for Anthropic models served through AWS Bedrock: the extended-thinking settings each
// model family takes, with the beta flags they need, and prompt-cache breakpoints on the tools, the system
// prompt and the latest turns (never more than four per request).
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_index.h"
#include "model/proxy_config.h"

namespace quilvane::proxy {

void optimize_thinking(Json& body, const OptimizerConfig& config);
/// Trimmed, lower-cased, "." and "_" written as "-".
std::string normalize_model_id(std::string_view model);
bool is_adaptive_thinking_model(std::string_view model);
void add_anthropic_beta(Json& body, std::string_view flag);

void inject_cache_breakpoints(Json& body, const OptimizerConfig& config);

/// The thinking settings and then the cache breakpoints, as `config` turns each on.
void optimize_for_bedrock(Json& body, const OptimizerConfig& config);
/// What `optimize_for_bedrock` changes of the request read as `index`, as edits of it: found by optimising
/// an outline of the request (the members the optimisers read, each parsed alone, and of each message its
/// role and of each block its type and cache mark), each member changed or added written anew.
std::vector<JsonIndexEdit> bedrock_optimizer_edits(const JsonIndex& index, const OptimizerConfig& config);
/// Marks the last block of the message that is no thinking block; false when there is none or it is marked.
bool add_cache_control_to_last_block(Json& message);

}  // namespace quilvane::proxy
