/*
 * Turns a provider's record into the target, auth headers and secrets an attempt needs, and keeps
 * such values by tool and record. `prepare_upstream` works them out and says through `lasting`
 * whether they may be kept; `keep` does not look at that flag, so its caller must. The store holds
 * records weakly, so it never prolongs a record's life, and one mutex guards its entries.
 */
#include "proxy/upstream/prepared_upstream.h"

#include <algorithm>

#include "convert/anthropic_to_chat_request.h"
#include "convert/codex_provider_kind.h"

namespace quilvane::proxy {
namespace {

// Compares ownership, not addresses, so a new record allocated where a dead one lay does not
// match. The `expired` test also rules out two empty pointers, which compare as the same owner.
bool same_record(const std::weak_ptr<const Provider>& kept, const std::shared_ptr<const Provider>& record) {
  return !kept.owner_before(record) && !record.owner_before(kept) && !kept.expired();
}

/// Credentials that the record holds as they are sent, rather than a token fetched for each request.
bool is_recorded_key(CredentialStrategy strategy) {
  switch (strategy) {
    case CredentialStrategy::ApiKeyHeader:
    case CredentialStrategy::AuthTokenBearer:
    case CredentialStrategy::Bearer:
    case CredentialStrategy::GoogleApiKey:
    case CredentialStrategy::GoogleOAuth: return true;
    case CredentialStrategy::CopilotToken:
    case CredentialStrategy::CodexAccount:
    case CredentialStrategy::XaiAccount: return false;
  }
  return false;
}

}  // namespace

PreparedUpstream prepare_upstream(AppType app, const Provider& provider, const UpstreamAdapter& adapter) {
  PreparedUpstream prepared;
  prepared.target = read_upstream_target(app, provider);
  // The address the requests go to, as the provider's record reads it.
  prepared.thinking_fixed_address = is_deepseek_or_mimo_text(prepared.target.base_url);
  const auto& credentials = prepared.target.credentials;
  // No credentials at all counts as recorded: there is no token to fetch, so the target may still
  // last.
  const bool recorded = !credentials || is_recorded_key(credentials->strategy);
  prepared.lasting =
      recorded && !prepared.target.key_at.starts_with('$') && !is_codex_official_provider(provider);
  if (!credentials || !recorded) return prepared;
  auto headers = adapter.auth_headers(*credentials);
  if (!headers) {
    // A failure to write the headers is not marked as lasting, so a later attempt can try again.
    prepared.lasting = false;
    return prepared;
  }
  prepared.auth_headers = std::move(*headers);
  if (!credentials->api_key.empty()) prepared.secrets.push_back(credentials->api_key);
  if (credentials->access_token && !credentials->access_token->empty() &&
      *credentials->access_token != credentials->api_key)
    prepared.secrets.push_back(*credentials->access_token);
  return prepared;
}

std::shared_ptr<const PreparedUpstream> PreparedUpstreams::find(
    AppType app, const std::shared_ptr<const Provider>& record) const {
  const std::scoped_lock lock(mutex_);
  for (const Entry& entry : entries_)
    if (entry.app == app && same_record(entry.record, record)) return entry.prepared;
  return nullptr;
}

void PreparedUpstreams::keep(AppType app, const std::shared_ptr<const Provider>& record,
                             std::shared_ptr<const PreparedUpstream> prepared) {
  const std::scoped_lock lock(mutex_);
  // Removing the old entry before adding the new one leaves at most one for each tool and record.
  // Dead records are swept only here; `find` just passes over them.
  std::erase_if(entries_, [&](const Entry& entry) {
    return entry.record.expired() || (entry.app == app && same_record(entry.record, record));
  });
  entries_.push_back({app, record, std::move(prepared)});
}

}  // namespace quilvane::proxy
