/*
 * Turns a deep link into stored MCP servers, and lists beforehand what in them would run code. The
 * import first checks the request as a whole, its apps, encoding and JSON, and returns an error
 * before anything is stored. After that each server stands alone: it is created, merged into a
 * stored one or listed as failed, and the loop goes on. Saving and writing to the tools goes
 * through `McpService::upsert_server`.
 */
#include "mcp/mcp_deeplink.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "mcp/mcp_projection.h"
#include "model/outside_input.h"

namespace quilvane {
namespace {

std::unexpected<AppError> invalid(std::string message) { return fail(AppError::invalid_input(message)); }

/// What of a server runs code, as the review words it.
std::vector<std::string> written_marks(std::string_view id, const Json& server) {
  // Each mark becomes one string of kind, name and value, and the list is sorted, so two
  // definitions that run the same things compare equal whatever order their members are in.
  std::vector<std::string> marks;
  for (const McpCodeMark& mark : mcp_server_code_marks(id, server))
    marks.push_back(fmt::format("{}\n{}\n{}", mark.kind, mark.name, mark.value));
  std::ranges::sort(marks);
  return marks;
}

Result<McpApps> read_link_apps(std::string_view text) {
  McpApps apps;
  for (std::string_view piece : split(text, ",")) {
    piece = trim(piece);
    // Skipped rather than refused, so "openclaw" next to another tool still works, while
    // "openclaw" alone leaves no app set and ends in the error after the loop.
    if (piece == "openclaw") {
      log::debug("OpenClaw doesn't support MCP, ignoring in apps parameter");
      continue;
    }
    // A link names a tool with MCP by its id, and Grok Build also by "grok".
    const std::optional<AppType> app = enum_from_name<AppType>(piece == "grok" ? "grokbuild" : piece);
    // An unknown name and a known tool without MCP get the same error, and one such piece refuses
    // the whole list.
    if (!app || !McpApps::holds(*app)) {
      return invalid(fmt::format("Invalid app in 'apps': {}", piece));
    }
    apps.set(*app);
  }
  if (!apps.any()) return invalid("At least one app must be specified in 'apps'");
  return apps;
}

}  // namespace

// Goes through the same decoding steps as the import but has no way to report an error: whatever
// does not decode or parse gives an empty list, and the import then returns the reason.
std::vector<McpCodeMark> mcp_link_code_marks(const DeepLinkImportRequest& request) {
  std::vector<McpCodeMark> marks;
  if (request.resource != "mcp" || !request.config) return marks;
  const auto bytes = decode_deeplink_base64("config", *request.config);
  if (!bytes || !is_valid_utf8(*bytes)) return marks;
  const auto document = parse_json(*bytes);
  if (!document) return marks;
  const JsonObject* servers = JsonView(*document)["mcpServers"].object();
  if (!servers) return marks;
  for (const auto& member : *servers) {
    for (McpCodeMark& mark : mcp_server_code_marks(member.key(), member.value()))
      marks.push_back(std::move(mark));
  }
  return marks;
}

Result<McpDeepLinkImportResult> import_mcp_from_deeplink(Files& files, McpService& mcp,
                                                         const DeepLinkImportRequest& request,
                                                         LeftUndone& undone) {
  if (request.resource != "mcp")
    return invalid(fmt::format("Expected mcp resource, got '{}'", request.resource));
  if (!request.apps) return invalid("Missing 'apps' parameter for MCP");
  const McpApps apps = TRY(read_link_apps(*request.apps));
  if (!request.config) return invalid("Missing 'config' parameter for MCP");
  const std::string bytes = TRY(decode_deeplink_base64("config", *request.config));
  if (!is_valid_utf8(bytes)) {
    return invalid(fmt::format("Invalid UTF-8 in config: invalid byte at {}", valid_utf8_prefix(bytes)));
  }
  auto document = parse_json(bytes);
  if (!document) return invalid(fmt::format("Invalid JSON in MCP config: {}", document.error()));
  const JsonObject* servers = JsonView(*document)["mcpServers"].object();
  if (!servers) return invalid("MCP config must contain 'mcpServers' object");
  if (servers->empty()) return invalid("No MCP servers found in config");

  // Read once before the loop, so every server of the link is compared with the list as it was
  // before this import.
  const OrderedMap<McpServer> stored = TRY(mcp.get_all_servers());
  McpDeepLinkImportResult result;
  for (const auto& member : *servers) {
    const std::string id(member.key());
    McpServer server;
    // The marks must be equal in both directions: a link that shows more than the stored server
    // runs is turned away just like one that shows less.
    if (const McpServer* existing = stored.find(id)) {
      // The confirmation showed the link's definition: the link turns on no code of a stored one that it
      // did not show (one an import brought and held, say).
      if (written_marks(id, existing->server) != written_marks(id, member.value())) {
        log::warn("MCP server '{}' exists and runs what the link does not show; left as it is", id);
        result.failed.push_back(
            {id,
             fmt::format("An MCP server '{}' exists and runs what the link does not show; it is left as it "
                         "is",
                         id)});
        continue;
      }
      log::info("MCP server '{}' already exists, merging apps only", id);
      // Starts from the stored record, so its definition, name and tags stay. The link's
      // definition is not taken over, even where it differs in something that is not a mark.
      server = *existing;
      server.apps = merge_mcp_apps(existing->apps, apps);
    } else {
      log::info("Creating new MCP server: {}", id);
      // A definition from a web page is checked before it is stored, so that no tool's file gets an unusable
      // entry and no later sync fails on it.
      if (auto valid = validate_server_spec(member.value()); !valid) {
        log::warn("Failed to import MCP server '{}': {}", id, valid.error());
        result.failed.push_back({id, valid.error().text()});
        continue;
      }
      server.id = id;
      server.name = id;
      server.server = member.value();
      server.apps = apps;
      server.tags = {"imported"};
    }
    // The service takes its own locks for each server, and servers saved earlier in the loop stay
    // when a later one fails. The row is saved before the tools' files are written, so a server
    // listed as failed here may already be in the list.
    if (auto saved = mcp.upsert_server(files, server, undone); !saved) {
      log::warn("Failed to import MCP server '{}': {}", id, saved.error());
      result.failed.push_back({id, saved.error().text()});
      continue;
    }
    log::info("Successfully imported/updated MCP server: {}", id);
    result.imported_ids.push_back(id);
  }
  return result;
}

}  // namespace quilvane
