// The texts a Claude request converter gives one body by its two roads: the tree's converter written by the
// upstream writer, and the writer from the index. Each body must come out the same by both, or fail by both;
// with lone UTF-16 halves taken, as the proxy takes them, each written back as its escape, as the upstream
// text is.
#pragma once

#include <optional>
#include <string>

#include "base/canonical_json.h"
#include "base/json_index.h"
#include "base/json_lone_surrogates.h"
#include "convert/claude_request.h"

namespace quilvane::test {

struct ConvertedTexts {
  std::string from_tree;
  std::string from_index;
};

/// The texts of a body that reads as an object, converted to `format`; a failure stands as "failed"; none
/// for a text that is no object.
inline std::optional<ConvertedTexts> converted_texts(
    std::string_view body, const Provider& provider, ApiFormat format,
    std::optional<std::string_view> session_id = std::nullopt, GeminiShadowStore* shadow_store = nullptr,
    bool lone_surrogates = false) {
  auto tree = lone_surrogates ? parse_json_keeping_lone_surrogates(body, {}) : parse_json(body);
  auto index = index_json(body, lone_surrogates);
  if (!tree || !index || !tree->is_object()) return std::nullopt;
  const std::optional<std::string> model = index->string(index->find(JsonIndex::kRoot, "model"));
  ConvertedTexts texts;
  if (const auto converted =
          transform_claude_request(std::move(*tree), provider, format, session_id, shadow_store)) {
    append_public_canonical_json(texts.from_tree, *converted);
  } else {
    texts.from_tree = "failed";
  }
  if (!append_claude_request_from_index(texts.from_index, *index, model, provider, format, session_id,
                                        shadow_store))
    texts.from_index = "failed";
  if (lone_surrogates) {
    escape_lone_surrogates(texts.from_tree);
    escape_lone_surrogates(texts.from_index);
  }
  return texts;
}

}  // namespace quilvane::test
