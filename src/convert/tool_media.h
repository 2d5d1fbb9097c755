// Media inside tool results: finding images, files and audio (as content parts, data URLs, or inside JSON
// text), moving them out behind a placeholder, and the user message that carries them on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace quilvane {

inline constexpr std::string_view kToolMediaMovedText =
    "[quilvane: tool result media moved to the following user message]";
inline constexpr std::string_view kToolMediaNativeText =
    "[quilvane: tool result media attached as native media]";

enum class MediaMode {
  ImagesOnly,        ///< image parts of any form
  Base64ImagesOnly,  ///< images given as base64 data URLs
  AllMedia,          ///< images, files and audio
};

/// The part as a Chat Completions media part ("image_url", "file" or "input_audio"), or none.
std::optional<JsonObject> normalize_media_part(JsonView part, MediaMode mode);

/// Whether the value holds image media anywhere within 32 levels.
bool tool_result_has_media(JsonView value, int depth = 0);

/// Moves the media in `value` onto `media`, leaving `replacement` (a copy) for a media object and
/// `replacement_text` for a media string, and gives how many moved. JSON text that held media is written back
/// canonically; with `elide`, long data strings left in it are elided too.
std::size_t extract_media_parts(Json& value, JsonArray& media, MediaMode mode, const Json& replacement,
                                std::string_view replacement_text, bool elide, int depth = 0);

/// `extract_media_parts` with eliding; when anything moved the whole value is elided as well.
std::size_t extract_tool_result_media(Json& value, JsonArray& media, MediaMode mode, const Json& replacement,
                                      std::string_view replacement_text);

/// Replaces long "data:" strings and long bare base64 strings by "[quilvane: omitted N bytes]".
void elide_long_data_strings(Json& value);

struct SplitToolMedia {
  std::string text;  ///< the rest of the tool result
  JsonArray media;
};
/// The tool result without its media, as text, and the media; none when it held none.
std::optional<SplitToolMedia> split_tool_result_media(const Json* content);

/// Whether a tool result given as this text may hold media that `split_tool_result_media` would move: an
/// inline image, or JSON text of an array, an object or a string.
bool tool_result_text_may_hold_media(std::string_view text);

/// Appends the label for `call_id` and then the media; nothing when `media` is empty.
void append_labelled_tool_media(JsonArray& parts, std::string_view call_id, const JsonArray& media);

/// Appends a user message with the media as its content; nothing when `media` is empty.
void push_media_user_message(JsonArray& messages, JsonArray media);

/// Those of "file_id", "file_data", "filename" that the part has; none without "file_id" or "file_data".
std::optional<JsonObject> copy_file_part_fields(JsonView part);

/// "data:image/...;base64," and a comma: the test for an image given inline.
bool is_base64_image_data_url(std::string_view text);

}  // namespace quilvane
