// YAML files edited one top-level section at a time: the text of one section is regenerated and spliced in,
// every byte outside it stays as it was.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "formats/yaml_value.h"

namespace quilvane::yaml {

/// The key of a top-level key line (`model:`, `model :`, `"model":`, `'model':`), the line taken without its
/// line feed; none for an indented, comment, sequence or blank line, and for a line whose colon is not
/// followed by a blank or the end.
std::optional<std::string> top_level_key(std::string_view line);
inline bool is_top_level_key_line(std::string_view line) { return top_level_key(line).has_value(); }

struct Section {
  std::string key;
  std::size_t begin = 0;  ///< the start of its key line
  std::size_t end = 0;    ///< the start of the next key line, or the end of the text
};

/// Every top-level section in file order. Lines are split at "\n" only. The text before the first one is the
/// preamble; comment and blank lines belong to the section above them.
std::vector<Section> sections(std::string_view text);
/// The first section of the key.
std::optional<Section> find_section(std::string_view text, std::string_view key);

/// The text with only the last section of each key, the earlier copies dropped in order; `dropped` names
/// the key of each dropped copy.
struct Deduplicated {
  std::string text;
  std::vector<std::string> dropped;
};
Deduplicated keep_last_sections(std::string_view text);

/// The section written as a mapping of that one key, ending with a line break.
std::string render_section(std::string_view key, const Json& value);

/// The text with the first section of the key replaced by the value (later copies cut out), or the section
/// appended at the end. Fails when the old text read as YAML and the new one does not, so that an edit
/// cannot break a working file (an alias into the replaced section, for one).
Result<std::string, std::string> replace_section(std::string_view text, std::string_view key,
                                                 const Json& value);

/// The text with one entry of a top-level block mapping set: the entry's line alone changes (its comment
/// stays) or a line is added after the mapping's last entry, every other byte kept. Where the section is
/// missing, not a block mapping of plain lines, or the edit would not read back as that one change, the
/// section is written anew as `replace_section` does, with the value's other entries from `mapping`.
Result<std::string, std::string> set_section_entry(std::string_view text, std::string_view section,
                                                   const JsonObject& mapping, std::string_view key,
                                                   const Json& value);

}  // namespace quilvane::yaml
