// Readings of a JSON text that the steps of one job share, so that a file each of them reads is read once.
#pragma once

#include <memory>
#include <string_view>

#include "base/json.h"

namespace quilvane {

/// While it lives, the readers of its thread share their readings of a text read before within the scope:
/// `parse_json` gives a copy of it, `parse_json_shared` and the file readers the reading itself, so that the
/// steps that each read the same file read it once. The last few texts are kept. Scopes of one thread nest:
/// the outermost holds the readings. A reading kept is made in memory of its own (`document_storage`), and so
/// is a copy of it: neither is given back a piece at a time.
class [[nodiscard]] SharedJsonReadings {
 public:
  SharedJsonReadings();
  ~SharedJsonReadings();
  SharedJsonReadings(const SharedJsonReadings&) = delete;
  SharedJsonReadings& operator=(const SharedJsonReadings&) = delete;

 private:
  bool outermost_;
};
/// The reading of the text for a reader that only looks at it: the scope's, where one is kept, else read
/// and kept for the scope's next readers.
JsonResult<std::shared_ptr<const Json>> parse_json_shared(std::string_view text);
/// The scope's reading of exactly this text; none outside a scope or where it has none.
std::shared_ptr<const Json> kept_json_reading(std::string_view text);
/// Keeps a reading of the text for the scope (outside one, only hands it back as shared): what `parse_json`
/// reads the text as, such as the value the text was written from.
std::shared_ptr<const Json> keep_json_reading(std::string_view text, Json value);

}  // namespace quilvane
