// Renders the URL citations of a Responses text as Markdown: a cited span becomes a link where that cannot
// break the text (never inside code or another link), and what cannot be placed is listed once at the end
// after "Sources: ". Pages the text already links to are neither linked nor listed again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace quilvane {

std::string render_url_citations(std::string_view text, const JsonArray& annotations);

/// An http(s) URL without control characters, with "\", space, "(", ")", "<", ">" percent-encoded.
std::optional<std::string> sanitize_citation_url(std::string_view url);
/// Whether the text after a link destination ends the link, and how many bytes that end takes.
std::pair<bool, std::size_t> link_destination_tail(std::string_view rest);
/// The byte offset of the character at `count`; none beyond the end.
std::optional<std::size_t> char_index_to_byte_offset(std::string_view text, std::size_t count);
std::string normalize_reference_label(std::string_view label);
bool is_autolink_target(std::string_view text);
/// Markdown link text: punctuation escaped, white space as blanks.
std::string escape_link_text(std::string_view text);

}  // namespace quilvane
