// What the core tells the window unasked or beside a command: each event by its name, with the record its
// payload is. The window's types of the events are written from this table by the build, as the commands'
// are (`quilvane-command-table`), so that neither side types an event by hand.
//
//   emit_event(sink, kProviderSwitched, {.app_type = app_id(app), .provider_id = "b", .source = "failover"});
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/event_sink.h"
#include "base/record.h"
#include "base/told.h"
#include "model/deeplink_request.h"

namespace quilvane {

/// One event: its name, and by its type the record its payload is (`void` for none).
template <class Payload>
struct CoreEvent {
  // A view that owns nothing: the events below give it string literals, which last as long as the
  // program.
  std::string_view name;
};

// Members left unset at the end are left out of the payload: `{.app_type = "codex", .provider_id =
// "b"}` goes out as `{"appType":"codex","providerId":"b"}`.
struct ProviderSwitched {
  std::string app_type;
  std::string provider_id;
  /// What switched it where the user did not: "failover", "failoverEnabled".
  std::optional<std::string> source;
  /// The tool's takeover and failover after a switch from the tray or a profile.
  std::optional<bool> proxy_enabled;
  // Unset is not the same as false: false is sent, while unset drops the key and says nothing
  // about failover.
  std::optional<bool> auto_failover_enabled;

  static constexpr auto fields =
      record("ProviderSwitched", required("appType", &ProviderSwitched::app_type),
             required("providerId", &ProviderSwitched::provider_id),
             optional("source", &ProviderSwitched::source).omit_none(),
             optional("proxyEnabled", &ProviderSwitched::proxy_enabled).omit_none(),
             optional("autoFailoverEnabled", &ProviderSwitched::auto_failover_enabled).omit_none());
};

// Here both flags are required and start as false, so a sender that forgets one reports it as off.
struct ProxyFlagsChanged {
  std::string app_type;
  bool proxy_enabled = false;
  bool auto_failover_enabled = false;
  // Left unset, it goes out as an empty string and not as a missing key.
  std::string provider_id;

  static constexpr auto fields =
      record("ProxyFlagsChanged", required("appType", &ProxyFlagsChanged::app_type),
             required("proxyEnabled", &ProxyFlagsChanged::proxy_enabled),
             required("autoFailoverEnabled", &ProxyFlagsChanged::auto_failover_enabled),
             required("providerId", &ProxyFlagsChanged::provider_id));
};

// Named for what it holds and not for an event, so it fits any event that has just a tool and a
// provider to tell.
struct ProviderOfTool {
  std::string app_type;
  std::string provider_id;

  static constexpr auto fields = record("ProviderOfTool", required("appType", &ProviderOfTool::app_type),
                                        required("providerId", &ProviderOfTool::provider_id));
};

// The two provider ids have the same type, so swapping them still compiles; setting the members by
// name guards against that.
struct FailoverSaved {
  std::string app_type;
  std::string provider_id;
  std::string failed_provider_id;

  static constexpr auto fields = record("FailoverSaved", required("appType", &FailoverSaved::app_type),
                                        required("providerId", &FailoverSaved::provider_id),
                                        required("failedProviderId", &FailoverSaved::failed_provider_id));
};

// Carries the provider's name where the other payloads carry an id, so a receiver cannot look the
// provider up by id from this record.
struct OfficialProviderWarning {
  std::string app_type;
  std::string provider_name;

  static constexpr auto fields =
      record("OfficialProviderWarning", required("appType", &OfficialProviderWarning::app_type),
             required("providerName", &OfficialProviderWarning::provider_name));
};

// All four members are strings and required. The error is text alone, without the `told` record
// that goes with it in `DeepLinkFailed`.
struct LiveFileKeptAside {
  std::string app_type;
  std::string path;
  std::string copy;
  std::string error;

  static constexpr auto fields =
      record("LiveFileKeptAside", required("appType", &LiveFileKeptAside::app_type),
             required("path", &LiveFileKeptAside::path), required("copy", &LiveFileKeptAside::copy),
             required("error", &LiveFileKeptAside::error));
};

// `kind` tells the receiver how to take `data`, since the record itself ties neither to the other.
struct UsageCacheUpdated {
  /// "subscription" or "script".
  std::string kind;
  std::string app_type;
  // Without a provider the key is left out, so a receiver has to test for it before using it.
  std::optional<std::string> provider_id;
  // Free JSON: no `holds` names its record, as it does for the `told` members, so a change of its
  // shape is not seen here.
  Json data;

  static constexpr auto fields = record("UsageCacheUpdated", required("kind", &UsageCacheUpdated::kind),
                                        required("appType", &UsageCacheUpdated::app_type),
                                        optional("providerId", &UsageCacheUpdated::provider_id).omit_none(),
                                        required("data", &UsageCacheUpdated::data));
};

// No tool is named in it, so a receiver cannot narrow the event down to one tool.
struct UniversalProviderSynced {
  /// "upsert", "delete" or "sync".
  std::string action;
  std::string id;

  static constexpr auto fields =
      record("UniversalProviderSynced", required("action", &UniversalProviderSynced::action),
             required("id", &UniversalProviderSynced::id));
};

// A share can be worked out just when `total` is set and not zero: 512 of 2048 is a quarter.
struct DownloadProgress {
  std::uint64_t downloaded = 0;
  // Not marked `omit_none`, unlike the optional members of `ProviderSwitched`: an unset total is
  // not dropped from the payload.
  std::optional<std::uint64_t> total;

  static constexpr auto fields =
      record("DownloadProgress", required("downloaded", &DownloadProgress::downloaded),
             optional("total", &DownloadProgress::total));
};

// The WebDAV and the S3 event share this record, so a change here reaches the listeners of both.
struct SyncStatusUpdated {
  std::string source;
  /// "success" or "error".
  std::string status;
  // Nothing in the record ties this to `status`; the sender has to keep them in step. With both
  // optional members unset, a success goes out as `source` and `status` alone.
  std::optional<std::string> error;
  // `holds<FailureTold>()` declares the shape, but the member is plain JSON, so the compiler does
  // not check that what is put here fits it.
  std::optional<Json> told;

  static constexpr auto fields =
      record("SyncStatusUpdated", required("source", &SyncStatusUpdated::source),
             required("status", &SyncStatusUpdated::status),
             optional("error", &SyncStatusUpdated::error).omit_none(),
             optional("told", &SyncStatusUpdated::told).omit_none().holds<FailureTold>());
};

// Both forms of the failure are required: `error` as text and `told` as a record.
struct DeepLinkFailed {
  std::string url;
  std::string error;
  // Starts as JSON null, which is not a `FailureTold`, so the sender has to fill it.
  Json told;

  static constexpr auto fields = record("DeepLinkFailed", required("url", &DeepLinkFailed::url),
                                        required("error", &DeepLinkFailed::error),
                                        required("told", &DeepLinkFailed::told).holds<FailureTold>());
};

struct ProfileApplied {
  // Optional but not marked `omit_none`, so having no profile is itself part of the message.
  std::optional<std::string> profile_id;
  std::string scope;

  static constexpr auto fields = record("ProfileApplied", optional("profileId", &ProfileApplied::profile_id),
                                        required("scope", &ProfileApplied::scope));
};

// Tells the failure in the same two forms as `DeepLinkFailed`, with the tool in place of the link.
struct TakeoverNotRestored {
  std::string app_type;
  std::string error;
  // Required here, where `SyncStatusUpdated` has it optional: this event has no success to report.
  Json told;

  static constexpr auto fields =
      record("TakeoverNotRestored", required("appType", &TakeoverNotRestored::app_type),
             required("error", &TakeoverNotRestored::error),
             required("told", &TakeoverNotRestored::told).holds<FailureTold>());
};

// Has neither `error` nor `told`; `changed` is all that explains why.
struct SwitchNotFinished {
  std::string app_type;
  std::string provider_id;
  /// The file and the key changed by hand while the program was down.
  std::string changed;

  static constexpr auto fields =
      record("SwitchNotFinished", required("appType", &SwitchNotFinished::app_type),
             required("providerId", &SwitchNotFinished::provider_id),
             required("changed", &SwitchNotFinished::changed));
};

// The same record serves both actions, so a receiver has to look at `action` before it words the
// message.
struct TrayActionRefused {
  std::string app_type;
  /// "switch" or "auto".
  std::string action;
  // Required for "auto" as well; a sender with no provider to name sends an empty string.
  std::string provider_id;
  std::string error;
  Json told;

  static constexpr auto fields = record(
      "TrayActionRefused", required("appType", &TrayActionRefused::app_type),
      required("action", &TrayActionRefused::action), required("providerId", &TrayActionRefused::provider_id),
      required("error", &TrayActionRefused::error),
      required("told", &TrayActionRefused::told).holds<FailureTold>());
};

// Carries one line of output with the whole list of tools, so with several tools the record does
// not say which of them wrote the line.
struct ToolLifecycleOutput {
  /// "install" or "update".
  std::string action;
  std::vector<std::string> tools;
  /// "stdout" or "stderr".
  std::string stream;
  std::string line;

  static constexpr auto fields =
      record("ToolLifecycleOutput", required("action", &ToolLifecycleOutput::action),
             required("tools", &ToolLifecycleOutput::tools), required("stream", &ToolLifecycleOutput::stream),
             required("line", &ToolLifecycleOutput::line));
};

// The template argument ties each name to its payload at compile time. The name is what the sink
// is given, so renaming one here needs the same change in whatever listens for it. A new event
// must be added to `kCoreEvents` below too, since nothing does that by itself.
inline constexpr CoreEvent<ProviderSwitched> kProviderSwitched{"provider-switched"};
inline constexpr CoreEvent<ProxyFlagsChanged> kProxyFlagsChanged{"proxy-flags-changed"};
inline constexpr CoreEvent<ProviderOfTool> kCircuitBreakerOpened{"circuit-breaker-opened"};
inline constexpr CoreEvent<FailoverSaved> kFailoverSaved{"failover-saved"};
inline constexpr CoreEvent<OfficialProviderWarning> kProxyOfficialWarning{"proxy-official-warning"};
inline constexpr CoreEvent<LiveFileKeptAside> kLiveFileKeptAside{"live-file-kept-aside"};
// With `void` there is no record: the event is sent through the overload without a payload.
inline constexpr CoreEvent<void> kUsageLogRecorded{"usage-log-recorded"};
inline constexpr CoreEvent<UsageCacheUpdated> kUsageCacheUpdated{"usage-cache-updated"};
inline constexpr CoreEvent<UniversalProviderSynced> kUniversalProviderSynced{"universal-provider-synced"};
inline constexpr CoreEvent<DownloadProgress> kUpdateDownloadProgress{"update-download-progress"};
inline constexpr CoreEvent<SyncStatusUpdated> kWebDavSyncStatusUpdated{"webdav-sync-status-updated"};
inline constexpr CoreEvent<SyncStatusUpdated> kS3SyncStatusUpdated{"s3-sync-status-updated"};
// The one event here whose record is defined elsewhere, in `model/deeplink_request.h`.
inline constexpr CoreEvent<DeepLinkImportRequest> kDeepLinkImport{"deeplink-import"};
inline constexpr CoreEvent<DeepLinkFailed> kDeepLinkError{"deeplink-error"};
inline constexpr CoreEvent<ProfileApplied> kProfileApplied{"profile-applied"};
inline constexpr CoreEvent<ToolLifecycleOutput> kToolLifecycleOutput{"tool-lifecycle-output"};
inline constexpr CoreEvent<TakeoverNotRestored> kProxyTakeoverNotRestored{"proxy-takeover-not-restored"};
inline constexpr CoreEvent<SwitchNotFinished> kSwitchNotFinished{"switch-not-finished"};
inline constexpr CoreEvent<TrayActionRefused> kTrayActionRefused{"tray-action-refused"};

/// Every event, for the window's types.
inline constexpr auto kCoreEvents = std::tuple{
    kProviderSwitched,         kProxyFlagsChanged,      kCircuitBreakerOpened,    kFailoverSaved,
    kProxyOfficialWarning,     kLiveFileKeptAside,      kUsageLogRecorded,        kUsageCacheUpdated,
    kUniversalProviderSynced,  kUpdateDownloadProgress, kWebDavSyncStatusUpdated, kS3SyncStatusUpdated,
    kDeepLinkImport,           kDeepLinkError,          kProfileApplied,          kToolLifecycleOutput,
    kProxyTakeoverNotRestored, kSwitchNotFinished,      kTrayActionRefused};

/// The payload as it goes out.
template <class Payload>
Json event_payload(CoreEvent<Payload>, const Payload& payload) {
  // The event is not read; its type fixes `Payload`, so a record that belongs to another event
  // does not compile.
  return to_json(payload);
}

// A braced list has no type to deduce from, so `Payload` comes from the event alone. That is what
// lets a caller write `{.app_type = ...}` without naming the record, and what refuses a member the
// record lacks.
template <class Payload>
void emit_event(EventSink& sink, CoreEvent<Payload> event, const Payload& payload) {
  sink.emit(event.name, to_json(payload));
}
// A separate overload, because `const void&` is not a valid parameter and the template can never
// match such an event. The sink still gets a payload, a JSON null.
inline void emit_event(EventSink& sink, CoreEvent<void> event) { sink.emit(event.name, Json()); }

}  // namespace quilvane
