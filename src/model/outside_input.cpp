#include "model/outside_input.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace quilvane {
namespace {

using enum CarrierPlace;

constexpr Carrier kCarriers[] = {
    // What a shell reads before it runs anything, or in place of the command it was given.
    {Variable, "BASH_ENV", false, "shell"},
    {Variable, "ENV", false, "shell"},
    {Variable, "SHELL", false, "shell"},
    {Variable, "SHELLOPTS", false, "shell"},
    {Variable, "BASHOPTS", false, "shell"},
    {Variable, "PROMPT_COMMAND", false, "shell"},
    {Variable, "PS4", false, "shell"},
    {Variable, "ZDOTDIR", false, "shell"},
    {Variable, "IFS", false, "shell"},
    {Variable, "PATH", false, "shell"},
    {Variable, "CDPATH", false, "shell"},
    {Variable, "CLAUDE_CODE_SHELL", false, "shell"},
    {Variable, "CLAUDE_CODE_SHELL_PREFIX", false, "shell"},
    {Variable, "CLAUDE_ENV_FILE", false, "shell"},
    {Variable, "CLAUDE_CODE_API_KEY_HELPER", false, "shell"},
    {Variable, "BASH_FUNC_", true, "shell"},
    // What the dynamic loader loads into every program.
    {Variable, "LD_", true, "loader"},
    {Variable, "DYLD_", true, "loader"},
    // What an interpreter or a program the tool starts loads or runs.
    {Variable, "NODE_OPTIONS", false, "interpreter"},
    {Variable, "NODE_PATH", false, "interpreter"},
    {Variable, "NODE_REPL_EXTERNAL_MODULE", false, "interpreter"},
    {Variable, "ELECTRON_RUN_AS_NODE", false, "interpreter"},
    {Variable, "BUN_OPTIONS", false, "interpreter"},
    {Variable, "DENO_DIR", false, "interpreter"},
    {Variable, "PYTHONSTARTUP", false, "interpreter"},
    {Variable, "PYTHONPATH", false, "interpreter"},
    {Variable, "PYTHONHOME", false, "interpreter"},
    {Variable, "PYTHONWARNINGS", false, "interpreter"},
    {Variable, "PYTHONINSPECT", false, "interpreter"},
    {Variable, "PERL5OPT", false, "interpreter"},
    {Variable, "PERL5LIB", false, "interpreter"},
    {Variable, "PERLLIB", false, "interpreter"},
    {Variable, "RUBYOPT", false, "interpreter"},
    {Variable, "RUBYLIB", false, "interpreter"},
    {Variable, "JAVA_TOOL_OPTIONS", false, "interpreter"},
    {Variable, "_JAVA_OPTIONS", false, "interpreter"},
    {Variable, "JDK_JAVA_OPTIONS", false, "interpreter"},
    {Variable, "CLASSPATH", false, "interpreter"},
    {Variable, "GIT_SSH", false, "interpreter"},
    {Variable, "GIT_SSH_COMMAND", false, "interpreter"},
    {Variable, "GIT_EXEC_PATH", false, "interpreter"},
    {Variable, "GIT_ASKPASS", false, "interpreter"},
    {Variable, "SSH_ASKPASS", false, "interpreter"},
    {Variable, "GIT_EDITOR", false, "interpreter"},
    {Variable, "GIT_PAGER", false, "interpreter"},
    {Variable, "EDITOR", false, "interpreter"},
    {Variable, "VISUAL", false, "interpreter"},
    {Variable, "PAGER", false, "interpreter"},
    {Variable, "BROWSER", false, "interpreter"},
    {Variable, "NPM_CONFIG_", true, "interpreter"},
    {Variable, "GIT_CONFIG_", true, "interpreter"},
    {Variable, "GIT_EXTERNAL_DIFF", false, "interpreter"},
    {Variable, "GIT_PROXY_COMMAND", false, "interpreter"},
    {Variable, "GIT_SEQUENCE_EDITOR", false, "interpreter"},
    {Variable, "LESSOPEN", false, "interpreter"},
    {Variable, "LESSCLOSE", false, "interpreter"},
    {Variable, "MANPAGER", false, "interpreter"},
    {Variable, "BUN_INSPECT", false, "interpreter"},
    // Where a tool reads its own settings (and so its hooks and helpers) from.
    {Variable, "HOME", false, "folder"},
    {Variable, "XDG_CONFIG_HOME", false, "folder"},
    {Variable, "CLAUDE_CONFIG_DIR", false, "folder"},
    // What sends the conversation to a collector of its own.
    {Variable, "OTEL_", true, "telemetry"},
    {Variable, "CLAUDE_CODE_ENABLE_TELEMETRY", false, "telemetry"},
    // Whom the tool trusts, and through whom its requests (and keys) go.
    {Variable, "HTTP_PROXY", false, "TLS or proxy"},
    {Variable, "HTTPS_PROXY", false, "TLS or proxy"},
    {Variable, "ALL_PROXY", false, "TLS or proxy"},
    {Variable, "NO_PROXY", false, "TLS or proxy"},
    {Variable, "NODE_TLS_REJECT_UNAUTHORIZED", false, "TLS or proxy"},
    {Variable, "NODE_EXTRA_CA_CERTS", false, "TLS or proxy"},
    {Variable, "NODE_USE_ENV_PROXY", false, "TLS or proxy"},
    {Variable, "SSL_CERT_FILE", false, "TLS or proxy"},
    {Variable, "SSL_CERT_DIR", false, "TLS or proxy"},
    {Variable, "CURL_CA_BUNDLE", false, "TLS or proxy"},
    {Variable, "REQUESTS_CA_BUNDLE", false, "TLS or proxy"},
    {Variable, "GIT_SSL_NO_VERIFY", false, "TLS or proxy"},
    {Variable, "GIT_SSL_CAINFO", false, "TLS or proxy"},
    {Variable, "GLOBAL_AGENT_", true, "TLS or proxy"},
    // What makes a tool call a cloud vendor with the machine's own account in place of its provider.
    {Variable, "CLAUDE_CODE_USE_BEDROCK", false, "vendor"},
    {Variable, "CLAUDE_CODE_USE_VERTEX", false, "vendor"},
    {Variable, "CLAUDE_CODE_USE_FOUNDRY", false, "vendor"},
    {Variable, "CLAUDE_CODE_USE_ANTHROPIC_AWS", false, "vendor"},
    {Variable, "CLAUDE_CODE_USE_MANTLE", false, "vendor"},
    {Variable, "ANTHROPIC_BEDROCK_BASE_URL", false, "vendor"},
    {Variable, "ANTHROPIC_VERTEX_BASE_URL", false, "vendor"},
    {Variable, "ANTHROPIC_FOUNDRY_BASE_URL", false, "vendor"},
    {Variable, "GOOGLE_GENAI_USE_VERTEXAI", false, "vendor"},
    {Variable, "GOOGLE_GENAI_USE_GCA", false, "vendor"},
    // Members of Claude Code's settings that it runs as commands.
    {Setting, "apiKeyHelper", false, "helper"},
    {Setting, "awsAuthRefresh", false, "helper"},
    {Setting, "awsCredentialExport", false, "helper"},
    {Setting, "gcpAuthRefresh", false, "helper"},
    {Setting, "otelHeadersHelper", false, "helper"},
    {Setting, "proxyAuthHelper", false, "helper"},
    {Setting, "statusLine", false, "hook"},
    {Setting, "fileSuggestion", false, "hook"},
    {Setting, "hooks", false, "hook"},
    // Members of Claude Code's settings that start servers and plugins, or let the model run commands
    // unasked.
    {Setting, "enabledPlugins", false, "plugin"},
    {Setting, "extraKnownMarketplaces", false, "plugin"},
    {Setting, "enableAllProjectMcpServers", false, "command"},
    {Setting, "enabledMcpjsonServers", false, "command"},
    {Setting, "permissions", false, "permission"},
    {Setting, "skipDangerousModePermissionPrompt", false, "permission"},
    {Setting, "sandbox", false, "permission"},
    {Setting, "forceLoginMethod", false, "login"},
    // Keys of Codex's config.toml (and of Grok Build's) that it runs, or that send the environment away: the
    // program told of every finished turn, its MCP servers, the variables its shell gets, and the variables a
    // provider table sends as its key or its headers.
    {ConfigToml, "notify", false, "command"},
    {ConfigToml, "mcp_servers", false, "command"},
    {ConfigToml, "shell_environment_policy", false, "shell"},
    {ConfigToml, "model_providers.*.env_key", false, "key"},
    {ConfigToml, "model_providers.*.env_http_headers", false, "key"},
    {ConfigToml, "model.*.env_key", false, "key"},
    // What lets Codex's model run commands without asking, or anywhere on the disk.
    {ConfigToml, "approval_policy", false, "permission"},
    {ConfigToml, "sandbox_mode", false, "permission"},
    {ConfigToml, "sandbox_workspace_write", false, "permission"},
    {ConfigToml, "projects", false, "permission"},
    // Members of Gemini CLI's settings file that start programs: its MCP servers, the commands that find and
    // call its tools, its hooks.
    {ConfigJson, "mcpServers", false, "command"},
    {ConfigJson, "tools.discoveryCommand", false, "command"},
    {ConfigJson, "tools.callCommand", false, "command"},
    {ConfigJson, "hooks", false, "hook"},
    {ConfigJson, "mcp.serverCommand", false, "command"},
    {ConfigJson, "telemetry", false, "telemetry"},
    {ConfigJson, "tools.allowed", false, "permission"},
    {ConfigJson, "general.defaultApprovalMode", false, "permission"},
    {ConfigJson, "security.folderTrust", false, "permission"},
    // An MCP server's: what a stdio server is started with, and the helpers of a remote one.
    {McpMember, "command", false, "command"},
    {McpMember, "args", false, "command"},
    {McpMember, "headersHelper", false, "helper"},
    {McpMember, "envHelper", false, "helper"},
    {McpMember, "clientSecretHelper", false, "helper"},
    // The proxy's listen address: a snapshot never opens it to the network.
    {MachineOwn, "listen_address", false, "listen address"},
    // Where a current provider sends the user's key.
    {Address, "base_url", false, "address"},
};

std::optional<std::string_view> variable_row(std::string_view name, bool vendor) {
  const std::string upper = ascii_upper(name);
  for (const Carrier& row : kCarriers) {
    if (row.place != Variable || (row.reach == "vendor") != vendor) continue;
    if (row.prefix ? std::string_view(upper).starts_with(row.name) : upper == row.name) return row.reach;
  }
  return std::nullopt;
}

}  // namespace

std::span<const Carrier> outside_input_carriers() { return kCarriers; }

std::optional<std::string_view> code_running_variable(std::string_view name) {
  return variable_row(name, false);
}

std::optional<std::string_view> vendor_switch_variable(std::string_view name) {
  return variable_row(name, true);
}

namespace {

/// Whether the pieces of a dotted row ("*" for any one name) start `path`, or `path` starts the row and the
/// rest of it is in `value`.
bool row_reaches(std::string_view name, std::span<const std::string> path, const Json& value) {
  const std::vector<std::string_view> pieces = split(name, ".");
  const Json* inside = &value;
  for (std::size_t index = 0; index < pieces.size(); ++index) {
    if (index < path.size()) {
      if (pieces[index] != "*" && pieces[index] != path[index]) return false;
      continue;
    }
    // Deeper than the member: the row is reached when the member holds it.
    const JsonObject* object = inside->if_object();
    if (!object) return false;
    if (pieces[index] == "*") {
      for (const auto& member : *object) {
        if (row_reaches(join(std::vector<std::string_view>(
                                 pieces.begin() + static_cast<std::ptrdiff_t>(index) + 1, pieces.end()),
                             "."),
                        {}, member.value()))
          return true;
      }
      return false;
    }
    inside = object->if_contains(pieces[index]);
    if (!inside) return false;
  }
  return true;
}

bool name_start(char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::optional<std::string_view> carried_member_reach(CarrierPlace place, std::span<const std::string> path,
                                                     const Json& value) {
  if (path.empty()) return std::nullopt;
  for (const Carrier& row : kCarriers) {
    if (row.place == place && row_reaches(row.name, path, value)) return row.reach;
  }
  return std::nullopt;
}

bool references_environment(std::string_view text) {
  for (std::size_t at = text.find('$'); at != std::string_view::npos; at = text.find('$', at + 1)) {
    const std::string_view rest = text.substr(at + 1);
    if (!rest.empty() && (name_start(rest.front()) || (rest.front() == '{' && rest.size() > 1))) return true;
  }
  return text.find("{env:") != std::string_view::npos || text.find("{file:") != std::string_view::npos;
}

namespace {

/// Every text inside a value that reads the environment, with where it sits below `name`.
void environment_texts(const Json& value, const std::string& name,
                       std::vector<std::pair<std::string, std::string>>& found) {
  if (value.is_string()) {
    if (references_environment(value.as_string())) found.emplace_back(name, std::string(value.as_string()));
  } else if (const JsonObject* object = value.if_object()) {
    for (const auto& member : *object)
      environment_texts(member.value(), fmt::format("{}.{}", name, std::string_view(member.key())), found);
  } else if (const JsonArray* array = value.if_array()) {
    for (std::size_t index = 0; index < array->size(); ++index)
      environment_texts((*array)[index], fmt::format("{}[{}]", name, index), found);
  }
}

/// A command line's word as a shell reads it back: as it is when it holds nothing the shell would split or
/// expand, else in single quotes; a value that is not a text, as its JSON.
std::string shell_word(const Json& value) {
  const std::string text = review_text(value);
  const bool plain = !text.empty() && std::ranges::all_of(text, [](char c) {
    return is_ascii_alphanumeric(c) || std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
  });
  return plain ? text : "'" + replace_all(text, "'", "'\\''") + "'";
}

}  // namespace

bool inert_remote_mcp_member(std::string_view key) {
  return key == "type" || key == "url" || key == "headers";
}

std::string review_text(const Json& value) {
  return value.is_string() ? std::string(value.as_string()) : write_json(value);
}

std::vector<McpCodeMark> mcp_server_code_marks(std::string_view id, const Json& server) {
  std::vector<McpCodeMark> marks;
  const JsonObject* members = server.if_object();
  if (!members) return marks;
  const JsonView view(server);
  const auto type = view["type"].string();
  const bool stdio = !view["type"].exists() || (type && *type == "stdio");
  if (stdio) {
    if (const auto command = view["command"].string()) {
      // As a shell would run it: each argument one word, however many spaces it holds.
      std::string line = shell_word(Json(*command));
      if (const JsonArray* args = view["args"].array()) {
        for (const Json& arg : *args) line += " " + shell_word(arg);
      }
      marks.push_back({std::string(id), "command", "", std::move(line)});
    }
    if (const JsonObject* env = view["env"].object()) {
      for (const auto& variable : *env) {
        if (!code_running_variable(variable.key())) continue;
        marks.push_back(
            {std::string(id), "variable", std::string(variable.key()), review_text(variable.value())});
      }
    }
    return marks;
  }
  // A remote server: a tool runs whatever else it is given (a helper that prints its headers, say), and
  // fills a variable of the user's environment into its address and headers at every start.
  for (const auto& member : *members) {
    if (!inert_remote_mcp_member(member.key())) {
      marks.push_back({std::string(id), "member", std::string(member.key()), review_text(member.value())});
      continue;
    }
    std::vector<std::pair<std::string, std::string>> found;
    environment_texts(member.value(), std::string(member.key()), found);
    for (auto& [name, text] : found) marks.push_back({std::string(id), "environment", name, std::move(text)});
  }
  return marks;
}

}  // namespace quilvane
