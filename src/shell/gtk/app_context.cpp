#include "shell/gtk/app_context.h"

#include "base/app_identity.h"
#include "shell/build_settings.h"
#include "shell/shell.h"

namespace quilvane {

namespace {

WindowConfig main_window_config() {
  WindowConfig window;
  window.label = std::string(kMainWindowLabel);
  window.create = true;
  window.url = "index.html";
  window.title = std::string(kAppName);
  // Opens at the size the screens are laid out for; the minimum fits half of a 1366-pixel laptop screen,
  // where the side bar folds to its icons.
  window.width = 900;
  window.height = 600;
  window.min_width = 640;
  window.min_height = 480;
  // Hidden until the page has loaded, so the user never sees an empty frame.
  window.visible = false;
  return window;
}

JsonArray lines_of(std::string_view text) {
  JsonArray lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (!line.empty()) lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

JsonObject service_settings() {
  JsonObject deep_link{{"desktop", JsonObject{{"schemes", JsonArray{"quilvane"}}}}};
  JsonObject updater{{"endpoints", lines_of(kUpdateEndpoints)}, {"pubkey", kUpdatePublicKey}};
  return JsonObject{{"deep-link", std::move(deep_link)}, {"updater", std::move(updater)}};
}

}  // namespace

const WindowConfig* AppContext::window(std::string_view label) const {
  for (const WindowConfig& config : windows) {
    if (config.label == label) return &config;
  }
  return nullptr;
}

Result<SemanticVersion> parse_release_version(std::string_view text) {
  const auto version = parse_semantic_version(text);
  if (!version || !version->pre_release.empty() || text.find_first_of("+ \t\r\n") != std::string_view::npos)
    return fail_message("not a version: {}", text);
  return *version;
}

std::string content_security_policy(const std::vector<std::string_view>& inline_script_hashes) {
  std::string script_sources = "script-src 'self'";
  for (std::string_view hash : inline_script_hashes) {
    script_sources += ' ';
    script_sources += hash;
  }
  // The front end reaches the core through the shell's own message channel of its origin, and the
  // providers it shows over https and http.
  return fmt::format(
      "default-src 'self'; img-src 'self' data: https: http:; {}; style-src 'self' 'unsafe-inline'; "
      "connect-src 'self' ipc: {} https: http:",
      script_sources, kEmbeddedOrigin);
}

Result<AppContext> build_app_context(const EmbeddedAssetTable& assets) {
  AppContext context;
  context.product_name = std::string(kAppName);
  context.version = std::string(kAppVersion);
  context.identifier = std::string(kAppIdentifier);
  context.windows = {main_window_config()};
  context.content_security_policy = content_security_policy(assets.inline_hashes_of("/index.html"));
  context.assets = &assets;
  context.packaging_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                             "icons/quilvane.svg"};
  context.service_settings = service_settings();
  context.package.name = std::string(kAppName);
  context.package.version = TRY(parse_release_version(kAppVersion));
  context.package.description = "Manages providers and settings of AI coding tools";
  context.package.package_name = "quilvane";
  context.package.authors = "The Quilvane developers";
  context.capability = main_capability();
  return context;
}

}  // namespace quilvane
