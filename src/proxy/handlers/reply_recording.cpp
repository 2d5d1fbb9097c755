/*
 * Finds the model an answer names and closes a request's recording, as a success or as a failure.
 * Both closings go the same way: a flag lets only the first through, the provider's outcome and
 * the status board are told, and the usage row is submitted if there is a log. The row takes the
 * base record with it, so whatever else needs that record must read it earlier.
 */
#include "proxy/handlers/reply_recording.h"

#include "base/log.h"
#include "base/text.h"
#include "model/app_type.h"
#include "proxy/proxy_status.h"

namespace quilvane::proxy {
namespace {

/// The model a whole answer names ("model", Gemini's "modelVersion"); none when it names none.
template <class View>
std::optional<std::string> model_named_in(View answer) {
  // A member that is missing, blank or no string passes the choice on: a blank "model" beside a
  // "modelVersion" of "m-2" gives "m-2".
  for (const std::string_view key : {"model", "modelVersion"})
    if (auto text = answer[key].string(); text && !is_blank(*text)) return std::string(*text);
  return std::nullopt;
}

/// A row of the request, timed, with what was used where it is known.
UsageRecord timed_row(UsageRecord record, std::uint64_t latency_ms,
                      std::optional<std::uint64_t> first_token_ms, std::optional<TokenUsage> usage) {
  record.latency_ms = latency_ms;
  record.duration_ms = latency_ms;
  record.first_token_ms = first_token_ms;
  if (usage) {
    // A model named with the counts wins over the record's, and is copied before the usage is
    // moved away.
    if (usage->model) record.model = *usage->model;
    record.usage = std::move(*usage);
  }
  return record;
}

}  // namespace

std::optional<std::string> model_named_by(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return model_named_in(JsonView(*parsed));
}

void Recording::tell_status() const {
  if (board) board->answered(app_id(base.app), base.provider_id, provider_name);
}

void Recording::name_model(const Json& answer) {
  if (auto named = model_named_in(JsonView(answer))) base.model = std::move(*named);
}

void Recording::name_model(JsonIndexView answer) {
  if (auto named = model_named_in(answer)) base.model = std::move(*named);
}

void Recording::write(std::optional<TokenUsage> usage, std::optional<std::uint64_t> first_token_ms,
                      std::uint64_t latency_ms, bool skip_if_zero) {
  if (written) return;
  written = true;
  if (outcome) outcome->succeeded();
  tell_status();
  // The outcome and the board have been told by now, even if no row follows. Missing counts are
  // not zero counts, so they do not trigger the skip.
  if (!log || (skip_if_zero && usage && usage->all_zero())) return;
  if (!usage && base.streaming) {
    log::debug("[{}] 流式响应缺少 usage 统计，跳过消费记录", tag);
  } else if (!usage) {
    log::debug("[{}] 未能解析 usage 信息，跳过记录", usage_label);
  }
  // The row is written once: what it is made of goes into it.
  log->submit(timed_row(std::move(base), latency_ms, first_token_ms, std::move(usage)));
}

void Recording::write_failure(std::string message, unsigned status, std::uint64_t latency_ms,
                              std::optional<TokenUsage> usage, std::optional<std::uint64_t> first_token_ms,
                              std::optional<FailureTold> told) {
  if (written) return;
  written = true;
  // A client that left says nothing of the provider.
  if (outcome && status == 499) {
    outcome->abandoned();
  } else if (outcome) {
    outcome->failed(message, told);
  }
  tell_status();
  if (!log) return;
  UsageRecord record = std::move(base);
  // This undoes what name_model set: with "a" asked for and "b" named by the answer, the row says
  // "a", unless the usage names a model, which timed_row puts in last.
  record.model = record.request_model;
  record.status = status;
  record.error = std::move(message);
  record.error_told = std::move(told);
  log->submit(timed_row(std::move(record), latency_ms, first_token_ms, std::move(usage)));
}

}  // namespace quilvane::proxy
