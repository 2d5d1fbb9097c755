// Requests to GitHub Copilot: who started them (the user or an agent), warm-ups, compactions and
// sub-agents, a history reshaped the way Copilot takes it, and stable request and interaction ids for the
// Copilot headers. Pure functions on the request body.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace quilvane::proxy {

struct CopilotClassification {
  std::string initiator = "user";
  bool is_warmup = false;
  bool is_compact = false;
  bool is_subagent = false;
  std::optional<std::string> request_id;
  std::optional<std::string> interaction_id;
};

CopilotClassification classify_copilot_request(const Json& body, bool has_beta, bool compact_detection,
                                               bool subagent_detection);
void convert_orphan_tool_results(Json& body);
void merge_tool_results(Json& body);
void strip_assistant_thinking(Json& body);
std::string deterministic_request_id(const Json& body, std::string_view session_id);
std::optional<std::string> interaction_id_from_session(std::string_view session_id);

std::string system_prompt_text(const Json& body);
std::string message_text(const Json& message);

}  // namespace quilvane::proxy
