// Where JSON text holds a key twice, which a parsed value no longer shows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quilvane {

/// The path to the first key that an object of `text` holds twice, ending with that key (an element of an
/// array is named by its index); empty when no object does, or when `text` is not JSON. With `within`, only
/// the keys inside the top-level member of that name count.
std::vector<std::string> first_repeated_key(std::string_view text, std::string_view within = {});

}  // namespace quilvane
