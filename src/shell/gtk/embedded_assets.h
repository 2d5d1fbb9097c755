// The front end's files as the build compiled them into the program (see embed_assets.mjs).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quilvane {

struct EmbeddedAsset {
  /// Root-relative, such as "/index.html".
  std::string_view path;
  std::string_view brotli;
};

/// The hash source of one inline script of a page, quotes included ("'sha256-…'").
struct PageScriptHash {
  std::string_view page;
  std::string_view hash;
};

struct EmbeddedAssetTable {
  std::span<const EmbeddedAsset> assets;
  /// One hash source for each script file.
  std::span<const std::string_view> script_hashes;
  std::span<const PageScriptHash> inline_script_hashes;
  /// The 32 x 32 window icon as PNG.
  std::string_view window_icon_png;

  const EmbeddedAsset* find(std::string_view path) const;
  /// The hash sources of the page's inline scripts.
  std::vector<std::string_view> inline_hashes_of(std::string_view page) const;
};

/// The table this program was built with.
const EmbeddedAssetTable& embedded_asset_table();

/// One asset ready to answer a request for it.
struct ServedAsset {
  std::string content;
  std::string_view mime_type;
};

/// Finds the asset for a request path ("/" is the main page) and decompresses it.
Result<ServedAsset> serve_asset(const EmbeddedAssetTable& table, std::string_view request_path);

/// The media type answered for a file name.
std::string_view mime_type_for(std::string_view path);

}  // namespace quilvane
