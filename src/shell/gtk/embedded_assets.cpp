#include "shell/gtk/embedded_assets.h"

#include <array>

#include <brotli/decode.h>

namespace quilvane {

namespace {

Result<std::string> brotli_decompress(std::string_view compressed) {
  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!decoder) return fail_message("brotli decoder could not be created");
  std::string out;
  std::array<std::uint8_t, 64 * 1024> buffer;
  auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  std::size_t available_in = compressed.size();
  BrotliDecoderResult result;
  do {
    std::uint8_t* next_out = buffer.data();
    std::size_t available_out = buffer.size();
    result =
        BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(decoder);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return fail_message("embedded asset is not valid brotli");
  return out;
}

}  // namespace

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
  for (const auto& [extension, type] : types) {
    if (path.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

Result<ServedAsset> serve_asset(const EmbeddedAssetTable& table, std::string_view request_path) {
  // The query and fragment never name another file.
  request_path = request_path.substr(0, request_path.find_first_of("?#"));
  const std::string path =
      request_path.empty() || request_path == "/" ? "/index.html" : std::string(request_path);
  const EmbeddedAsset* asset = table.find(path);
  if (!asset) return fail_message("no embedded asset {}", path);
  std::string content = TRY(brotli_decompress(asset->brotli));
  return ServedAsset{std::move(content), mime_type_for(path)};
}

}  // namespace quilvane
