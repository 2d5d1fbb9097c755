/*
 * Looks up the compiled-in front-end files and turns a request path into content with its media
 * type. `serve_asset` cuts the path down to a file name, finds the entry in the table and
 * decompresses it anew for each request. The lookups only read the table, and the hashes they
 * return are views into its data.
 */
#include "shell/gtk/embedded_assets.h"

#include "net/content_encoding.h"

namespace quilvane {

const EmbeddedAsset* EmbeddedAssetTable::find(std::string_view path) const {
  for (const EmbeddedAsset& asset : assets) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

std::vector<std::string_view> EmbeddedAssetTable::inline_hashes_of(std::string_view page) const {
  std::vector<std::string_view> hashes;
  for (const PageScriptHash& entry : inline_script_hashes) {
    if (entry.page == page) hashes.push_back(entry.hash);
  }
  return hashes;
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},   {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},     {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},    {".jpg", "image/jpeg"},        {".webp", "image/webp"},
      {".ico", "image/x-icon"}, {".woff2", "font/woff2"},      {".woff", "font/woff"},
      {".ttf", "font/ttf"},     {".wasm", "application/wasm"}, {".txt", "text/plain"},
  };
  // The dot is part of each ending, so `app.mjs` does not match `.js`. Case counts: `A.PNG` falls
  // through to the general binary type.
  for (const auto& [extension, type] : types) {
    if (path.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

Result<ServedAsset> serve_asset(const EmbeddedAssetTable& table, std::string_view request_path) {
  // The query and fragment never name another file.
  request_path = request_path.substr(0, request_path.find_first_of("?#"));
  // `/?x=1` has become `/` by now and so yields the main page; other paths must match a table
  // entry exactly.
  const std::string path =
      request_path.empty() || request_path == "/" ? "/index.html" : std::string(request_path);
  const EmbeddedAsset* asset = table.find(path);
  if (!asset) return fail_message("no embedded asset {}", path);
  auto content = net::decode_content_encoding("br", asset->brotli);
  // Decoding can fail or yield no value; both must be ruled out before the double dereference
  // below.
  if (!content || !*content) return fail_message("embedded asset {} does not decompress", path);
  return ServedAsset{std::move(**content), mime_type_for(path)};
}

}  // namespace quilvane
