#include "live/local_proxy_url.h"

#include "base/text.h"

namespace quilvane {

bool points_at_local_proxy(std::string_view url, std::string_view proxy_url) {
  return trim_end(trim(url), "/") == trim_end(trim(proxy_url), "/");
}

}  // namespace quilvane
