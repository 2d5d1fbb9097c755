// What an attempt reads of a provider's record before it sends anything: where the requests go, the
// credentials and the headers they become, and the address last parsed. Read once for each record and
// tool and kept only while that record lives: the router hands out a new record whenever the stored one
// changes (an edit, a switch, an import), so a kept value never outlives what it was read from.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/url.h"
#include "model/app_type.h"
#include "model/provider.h"
#include "proxy/upstream/adapter.h"
#include "tools/upstream_target.h"

namespace quilvane::proxy {

struct PreparedUpstream {
  UpstreamTarget target;
  /// The credentials as headers, and the secrets no log may show: none where the attempt fetches the
  /// credentials itself (an account's token) or where the headers could not be written.
  std::optional<HeaderList> auth_headers;
  std::vector<std::string> secrets;
  /// The record's target stands as long as the record: no account's token, no key read from the
  /// environment, no address from the vendors' table. Only then is the value kept.
  bool lasting = false;
  /// The record's address is one whose Anthropic requests have their thinking blocks fixed before sending,
  /// as `fix_thinking_for_deepseek_anthropic` tells it.
  bool thinking_fixed_address = false;
  /// The last address a request went to and its parse (none when it has no host), and that address as the
  /// log shows it, without `secrets`.
  std::string url;
  std::optional<Url> parsed_url;
  std::string logged_url;
};

/// The target, credentials and headers of `provider` for `app`'s requests, read afresh.
PreparedUpstream prepare_upstream(AppType app, const Provider& provider, const UpstreamAdapter& adapter);

/// The prepared values of one running server's records.
class PreparedUpstreams {
 public:
  /// The value kept for this very record, or none.
  std::shared_ptr<const PreparedUpstream> find(AppType app,
                                               const std::shared_ptr<const Provider>& record) const;
  /// Keeps `prepared` for the record, in place of what was kept for it; drops what was kept for records
  /// that are gone.
  void keep(AppType app, const std::shared_ptr<const Provider>& record,
            std::shared_ptr<const PreparedUpstream> prepared);

 private:
  struct Entry {
    AppType app;
    std::weak_ptr<const Provider> record;
    std::shared_ptr<const PreparedUpstream> prepared;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace quilvane::proxy
