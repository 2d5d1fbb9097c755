// Client tool declarations restated for other formats: Chat Completions function tools, and Gemini function
// declarations with their schema reduced to the subset Gemini reads (or sent whole when it needs more).
#pragma once

#include "base/json.h"

namespace quilvane {

/// False only for an object whose "type" is "BatchTool": that tool is never sent on.
bool keep_non_batch_tool(JsonView tool);

/// Adds "type": "object" (and empty "properties") to a top-level schema without a type, drops every
/// "format": "uri", and descends into "properties" and "items" only.
Json clean_tool_parameter_schema(Json schema, bool top_level);

/// {"type":"function","function":{"name","description","parameters"}}.
JsonObject chat_tool_from_anthropic_tool(JsonView tool);

/// {"name","description","parameters" | "parametersJsonSchema"}.
JsonObject gemini_function_declaration_from_tool(JsonView tool);

/// Drops "$schema" and "$id" at every schema level it visits.
Json strip_schema_meta_keys(Json schema);
/// Whether the schema uses anything outside the Gemini subset.
bool needs_parameters_json_schema(const Json& schema);
/// The schema reduced to the Gemini subset.
Json to_gemini_schema(Json schema);

}  // namespace quilvane
