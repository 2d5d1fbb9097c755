#include "proxy/handlers/api_handler.h"

#include <algorithm>
#include <filesystem>

#include "base/crypto.h"
#include "base/json_index.h"
#include "base/log.h"
#include "base/text.h"
#include "convert/anthropic_events.h"
#include "convert/anthropic_to_responses_reply.h"
#include "convert/anthropic_to_responses_request.h"
#include "convert/claude_request.h"
#include "convert/format_conversions.h"
#include "convert/gemini_to_anthropic_response.h"
#include "convert/responses_events.h"
#include "convert/responses_namespace_tools.h"
#include "convert/responses_tool_kinds.h"
#include "convert/stream_events.h"
#include "convert/xai_responses.h"
#include "live/claude_desktop/claude_desktop_routes.h"
#include "live/codex/codex_live_files.h"
#include "live/codex/codex_model_catalog.h"
#include "net/content_encoding.h"
#include "proxy/handlers/error_reply.h"
#include "proxy/handlers/reply_body.h"
#include "proxy/handlers/request_context.h"
#include "proxy/handlers/sse_aggregation.h"
#include "proxy/routing/provider_router.h"
#include "proxy/sse_passthrough.h"
#include "proxy/upstream/endpoint.h"
#include "proxy/upstream/trace_logs.h"
#include "settings/tool_paths.h"
#include "usage/request_log.h"

namespace quilvane::proxy {
namespace {

/// Non-streaming upstream bodies are read up to this, before and after decoding.
constexpr std::size_t kMaxUpstreamBody = 134'217'728;
/// Below this, a request converted to another format is read into a tree and converted from it: the same
/// text as from the index, at less cost for a small body.
constexpr std::size_t kConvertedTreeBelow = 4096;

/// What the converters need of the request, taken before its body moves into the forwarder.
struct RequestFacts {
  /// Stops the upstream: when the client hangs up, or when a stream's time limit runs out.
  std::stop_source upstream_stop;
  std::optional<std::stop_callback<std::function<void()>>> on_client_gone;
  /// Set once the client has hung up.
  std::stop_token client_gone;
  ToolKindMap tool_kinds;
  NamespaceToolMap namespaces;
  ToolSchemaIndex tool_schemas;
  /// The Anthropic client's hosted web search tool and its use limit, which the Responses converters keep.
  std::optional<std::string> web_search_tool;
  std::optional<std::uint64_t> web_search_max_uses;
  bool streaming = false;
};

/// The format of a client's route as the plan names it, and back.
ApiFormat format_of(ClientFormat client) {
  switch (client) {
    case ClientFormat::Anthropic: return ApiFormat::Anthropic;
    case ClientFormat::Responses: return ApiFormat::OpenAiResponses;
    case ClientFormat::Chat: return ApiFormat::OpenAiChat;
    case ClientFormat::Gemini: return ApiFormat::GeminiNative;
  }
  return ApiFormat::Anthropic;
}

ClientFormat client_format_of(ApiFormat format) {
  switch (format) {
    case ApiFormat::Anthropic: return ClientFormat::Anthropic;
    case ApiFormat::OpenAiResponses: return ClientFormat::Responses;
    case ApiFormat::OpenAiChat: return ClientFormat::Chat;
    case ApiFormat::GeminiNative: return ClientFormat::Gemini;
  }
  return ClientFormat::Responses;
}

/// The reply is made into another shape than the provider's: converted, or its tool names put back.
bool reshapes(const FormatPlan& plan) { return plan.converts() || plan.flattens_namespaces(); }

ReplyConversion reply_input(const RequestFacts& facts, GeminiShadowTarget shadow) {
  return {&facts.tool_kinds, &facts.tool_schemas, facts.web_search_tool, facts.web_search_max_uses,
          std::move(shadow)};
}

/// xAI's Responses events, with the client's namespaced tool names put back.
class NamespacedToolNames final : public StreamConversion {
 public:
  explicit NamespacedToolNames(const NamespaceToolMap& namespaces) : stream_(namespaces) {}
  void feed(std::string_view bytes, std::string& out) override { stream_.feed(bytes, out); }
  void fail(std::string_view, std::string&) override {}
  void finish(std::string& out) override { stream_.finish(out); }

 private:
  XaiResponsesStream stream_;
};

std::unique_ptr<StreamConversion> make_stream_converter(const FormatPlan& plan, const RequestFacts& facts,
                                                        GeminiShadowTarget shadow) {
  if (plan.conversion) return plan.conversion->stream(reply_input(facts, std::move(shadow)));
  if (plan.flattens_namespaces()) return std::make_unique<NamespacedToolNames>(facts.namespaces);
  return nullptr;
}

Result<Json, ProxyError> convert_whole_body(const FormatPlan& plan, Json body, const RequestFacts& facts,
                                            const GeminiShadowTarget& shadow) {
  if (plan.flattens_namespaces()) {
    restore_namespace_tool_names(body, facts.namespaces);
    return body;
  }
  if (!plan.conversion) return body;
  auto converted = plan.conversion->whole(body, reply_input(facts, shadow));
  if (!converted) {
    return fail(converted.error().invalid_request ? ProxyError::invalid_request(converted.error().message)
                                                  : ProxyError::transform(converted.error().message));
  }
  return std::move(*converted);
}

/// The label of a client format's usage lines: the app its parser was first written for.
std::string_view usage_parser_label(ClientFormat client) {
  switch (client) {
    case ClientFormat::Anthropic: return "claude";
    case ClientFormat::Gemini: return "gemini";
    case ClientFormat::Chat:
    case ClientFormat::Responses: return "codex";
  }
  return "codex";
}

bool is_event_stream(const net::HttpHeaders& headers) {
  const auto type = response_content_type(headers);
  return type && starts_with_ignore_case(trim(*type), "text/event-stream");
}

/// The model a whole answer names ("model", Gemini's "modelVersion"); none when it names none.
std::optional<std::string> model_named_in(const Json& answer) {
  for (const std::string_view key : {"model", "modelVersion"})
    if (auto text = JsonView(answer)[key].string(); text && !is_blank(*text)) return std::string(*text);
  return std::nullopt;
}

/// Everything a reply needs to leave its one row when it is done.
struct Recording {
  UsageLog* log = nullptr;
  UsageRecord base;
  bool written = false;
  /// What the upstream said it used, for the failure row of an answer that cannot be handed on.
  std::optional<TokenUsage> upstream_usage;
  /// The serving provider's breaker and health, told what the row says.
  std::shared_ptr<ProviderOutcome> outcome;
  /// The status board's tool rows, told the same.
  StatusBoard* board = nullptr;
  std::string provider_name;
  /// The request's log tag ("Claude", "Codex"), and the label its client format's usage lines carry.
  std::string tag;
  std::string_view usage_label;

  void tell_status() const {
    if (board) board->answered(app_id(base.app), base.provider_id, provider_name);
  }

  /// The recording for whoever writes the row now; this one then writes nothing.
  Recording take() {
    Recording taken = *this;
    written = true;
    return taken;
  }

  /// A whole answer's row is under the model the answer names, even where it names no usage.
  void name_model(const Json& answer) {
    if (auto named = model_named_in(answer)) base.model = std::move(*named);
  }

  /// A success row; an answer that names no usage is recorded with none. A whole converted answer whose
  /// counts are all zero (`skip_if_zero`) says nothing of what was used, and leaves no row.
  void write(std::optional<TokenUsage> usage, std::optional<std::uint64_t> first_token_ms,
             std::uint64_t latency_ms, bool skip_if_zero = false) {
    if (written) return;
    written = true;
    if (outcome) outcome->succeeded();
    tell_status();
    if (!log || (skip_if_zero && usage && usage->all_zero())) return;
    UsageRecord record = base;
    record.latency_ms = latency_ms;
    record.duration_ms = latency_ms;
    record.first_token_ms = first_token_ms;
    if (usage) {
      if (usage->model) record.model = *usage->model;
      record.usage = std::move(*usage);
    } else if (base.streaming) {
      log::debug("[{}] 流式响应缺少 usage 统计，跳过消费记录", tag);
    } else {
      log::debug("[{}] 未能解析 usage 信息，跳过记录", usage_label);
    }
    log->submit(std::move(record));
  }

  /// A failure row, with what was used before it failed.
  void write_failure(std::string message, unsigned status, std::uint64_t latency_ms,
                     std::optional<TokenUsage> usage = std::nullopt,
                     std::optional<std::uint64_t> first_token_ms = std::nullopt) {
    if (written) return;
    written = true;
    // A client that left says nothing of the provider.
    if (outcome && status == 499) {
      outcome->abandoned();
    } else if (outcome) {
      outcome->failed(message);
    }
    tell_status();
    if (!log) return;
    UsageRecord record = base;
    record.model = record.request_model;
    record.latency_ms = latency_ms;
    record.duration_ms = latency_ms;
    record.first_token_ms = first_token_ms;
    record.status = status;
    record.error = std::move(message);
    if (usage) {
      if (usage->model) record.model = *usage->model;
      record.usage = std::move(*usage);
    }
    log->submit(std::move(record));
  }
};

/// The event that tells a client of a converted stream that the upstream broke off before its end.
std::string cut_event(ClientFormat client, std::string_view words) {
  std::string out;
  if (client == ClientFormat::Responses) {
    responses_events::response_failed(
        out, Json(JsonObject{{"object", "response"},
                             {"status", "failed"},
                             {"error", JsonObject{{"code", "stream_truncated"}, {"message", words}}}}));
  } else {
    AnthropicEventWriter().fail(out, words, "stream_truncated");
  }
  return out;
}

/// The client's side of a streamed reply: upstream chunks, converted when the formats differ, with the
/// usage read on the way. Pulled by the server one chunk at a time; when it goes, the upstream transfer
/// and the active-connection count go with it, and the request's row is written once: a success for a
/// stream whose end event reached the client, however the connection ends after it. An upstream that breaks
/// off, falls silent, sends an event beyond the limit or stops short of its end is a failure row with the
/// usage so far; the client then gets an error event in its format, or, where nothing is converted, a cut
/// connection. An error event the client was given is a 502 with the upstream's error, even when the client
/// hangs up before the upstream ends its body. A client that leaves before any of that is a 499.
class RelayBody final : public net::BodyReader {
 public:
  RelayBody(ForwardSuccess served, std::unique_ptr<StreamConversion> converter,
            std::unique_ptr<RequestFacts> facts, ClientFormat client, ClientFormat upstream,
            Recording recording, std::chrono::steady_clock::time_point start)
      : upstream_(std::move(served.response.body)),
        connection_(std::move(served.connection)),
        facts_(std::move(facts)),
        converter_(std::move(converter)),
        usage_(client),
        client_format_(client),
        upstream_format_(upstream),
        recording_(std::move(recording)),
        start_(start) {
    if (converter_) upstream_view_.emplace(upstream);
  }

  ~RelayBody() override {
    if (!ended_) client_left();
  }

  Task<Result<std::optional<std::string>, net::HttpError>> next() override {
    // The server asks again only once it has written the chunk before: whatever that ended reached the
    // client.
    if (usage_.ending() != StreamEnding::Open) end_delivered_ = true;
    if (end_delivered_ && usage_.last_event_seen() && !ended_) {
      // The client has the stream's last event: its response ends here, not when the upstream closes its
      // body or falls silent, and the upstream's connection, with a body unread, goes.
      end();
      facts_->upstream_stop.request_stop();
      upstream_.reset();
      write_success();
      co_return std::nullopt;
    }
    while (!ended_) {
      auto chunk = co_await upstream_->next();
      std::string out;
      if (!chunk) {
        if (facts_->client_gone.stop_requested()) {
          // The upstream was stopped because the client left: the row says how far the client got.
          client_left();
          co_return fail(chunk.error());
        }
        if (usage_.ending() == StreamEnding::Complete) {
          // The client has the whole answer; what the upstream does after its end changes nothing.
          end();
          write_success();
          co_return std::nullopt;
        }
        const bool timeout = chunk.error().kind == net::HttpError::Kind::Timeout;
        co_return cut(timeout ? 504 : 502, fmt::format("上游流中断: {}", chunk.error().text), chunk.error());
      }
      if (!*chunk) {
        StreamUsageReader& upstream = upstream_reader();
        upstream.finish();
        if (upstream.ending() == StreamEnding::Open) co_return cut_before_end();
        // An upstream error event: the client has it, or its converter turns it into one.
        if (converter_) converter_->finish(out);
        if (converter_ && !out.empty()) usage_.feed(out);
        usage_.finish();
        if (upstream.ending() == StreamEnding::Failed || usage_.ending() == StreamEnding::Failed) {
          const std::string& why =
              upstream.ending() == StreamEnding::Failed ? upstream.failure() : usage_.failure();
          co_return finish_failed(502, fmt::format("上游流报错: {}", why), std::move(out));
        }
        end();
        write_success();
        if (out.empty()) co_return std::nullopt;
        co_return std::move(out);
      }
      if (!first_token_ms_) first_token_ms_ = elapsed_ms();
      StreamUsageReader& upstream = upstream_reader();
      upstream.feed(**chunk);
      if (upstream.too_large()) {
        co_return cut(502, "上游流事件超过大小上限",
                      net::HttpError{net::HttpError::Kind::TooLarge, "upstream event beyond the size limit"});
      }
      if (!converter_) co_return std::move(*chunk);
      converter_->feed(**chunk, out);
      if (out.empty()) continue;
      usage_.feed(out);
      co_return std::move(out);
    }
    co_return std::nullopt;
  }

 private:
  StreamUsageReader& upstream_reader() { return upstream_view_ ? *upstream_view_ : usage_; }

  /// What the client's events said was used, else what the upstream's own said: a converted stream that
  /// breaks before its end still has the upstream's first counts, and one that ended the client's answer
  /// before the upstream counted (a search past the client's limit) has the upstream's last.
  std::optional<TokenUsage> usage_so_far() const {
    std::optional<TokenUsage> told = usage_.usage();
    if (!upstream_view_ || (told && !told->all_zero())) return told;
    auto counted = usage_as_counted_by(client_format_, upstream_format_, upstream_view_->usage());
    if (!told || !counted) return told ? told : counted;
    told->tokens = counted->tokens;
    return told;
  }

  /// A success row: a converted answer that counts nothing leaves none, streamed as whole.
  void write_success() {
    recording_.write(usage_so_far(), first_token_ms_, elapsed_ms(), converter_ != nullptr);
  }

  /// The client hung up: after the end event it was given, the answer stands as that event says.
  void client_left() {
    end();
    if (end_delivered_ && usage_.ending() == StreamEnding::Complete) {
      write_success();
    } else if (end_delivered_ && usage_.ending() == StreamEnding::Failed) {
      const StreamUsageReader& upstream = upstream_reader();
      const std::string& why =
          upstream.ending() == StreamEnding::Failed ? upstream.failure() : usage_.failure();
      recording_.write_failure(fmt::format("上游流报错: {}", why), 502, elapsed_ms(), usage_so_far(),
                               first_token_ms_);
    } else {
      recording_.write_failure("客户端断开连接", 499, elapsed_ms(), usage_so_far(), first_token_ms_);
    }
  }

  /// The upstream's body ended before the event its format ends with: a broken answer, whatever it carried.
  /// A converter that has words of its own for it (a stream cut before a hosted search result could be
  /// ordered) tells the client in them; one that would close it as a whole answer is not asked.
  Result<std::optional<std::string>, net::HttpError> cut_before_end() {
    const std::string words = stream_cut_text(api_format_of(upstream_format_));
    net::HttpError error{net::HttpError::Kind::Protocol, words};
    if (converter_) {
      std::string out;
      converter_->finish(out);
      StreamUsageReader told(client_format_);
      told.feed(out);
      told.finish();
      if (told.ending() == StreamEnding::Failed) {
        usage_.feed(out);
        return finish_failed(502, fmt::format("上游流在结束事件之前结束: {}", told.failure()),
                             std::move(out));
      }
      // The converter took the cut for an end: what it closed is not sent, and the client is told of the
      // cut in its format instead.
      out = cut_event(client_format_, words);
      usage_.feed(out);
      return finish_failed(502, fmt::format("上游流在结束事件之前结束: {}", words), std::move(out));
    }
    return cut(502, fmt::format("上游流在结束事件之前结束: {}", words), std::move(error));
  }

  /// The upstream failed the stream: a failure row, and the client told in its format or by a cut.
  Result<std::optional<std::string>, net::HttpError> cut(unsigned status, std::string message,
                                                         net::HttpError error) {
    if (!converter_) {
      end();
      recording_.write_failure(std::move(message), status, elapsed_ms(), usage_so_far(), first_token_ms_);
      return fail(std::move(error));
    }
    std::string out;
    converter_->fail(error.text, out);
    if (!out.empty()) usage_.feed(out);
    return finish_failed(status, std::move(message), std::move(out));
  }

  Result<std::optional<std::string>, net::HttpError> finish_failed(unsigned status, std::string message,
                                                                   std::string out) {
    end();
    recording_.write_failure(std::move(message), status, elapsed_ms(), usage_so_far(), first_token_ms_);
    if (out.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(out));
  }

  void end() {
    ended_ = true;
    connection_.release();
  }
  std::uint64_t elapsed_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_)
            .count());
  }

  std::unique_ptr<net::BodyReader> upstream_;
  ActiveConnectionGuard connection_;
  std::unique_ptr<RequestFacts> facts_;  // The converters point into it.
  std::unique_ptr<StreamConversion> converter_;
  StreamUsageReader usage_;
  /// The upstream's own events, watched for their ending where they are converted.
  std::optional<StreamUsageReader> upstream_view_;
  ClientFormat client_format_;
  ClientFormat upstream_format_;
  Recording recording_;
  std::chrono::steady_clock::time_point start_;
  std::optional<std::uint64_t> first_token_ms_;
  bool ended_ = false;
  /// The chunk that ended the client's events was written to it.
  bool end_delivered_ = false;
};

Result<Json, ProxyError> parse_request_body(const ApiRoute& route, std::string_view body) {
  if (route.client == ClientFormat::Gemini && body.empty()) return Json(nullptr);
  // The tree lives in memory of its own, taken in large blocks and given back at once when the last value in
  // it goes, rather than a piece a value.
  auto parsed = parse_json(body, document_storage(body.size()));
  if (parsed) return Result<Json, ProxyError>(std::in_place, std::move(*parsed));
  std::string message = fmt::format("Failed to parse request body: {}", parsed.error());
  return fail(ProxyError::invalid_request(std::move(message)));
}

/// What the intake read of a request's body: its text, and either its tree or, for a route whose body the
/// attempt can write from an index, the index with the few members the context and the reply read, each
/// parsed alone.
struct Intake {
  std::shared_ptr<const std::string> text;
  Json body;
  std::shared_ptr<const JsonIndex> index;
};

/// Of each tool, what the reply reads: its name, type and use limit, and the names of its schema's
/// properties and the required ones (each property's own schema is never read, so it is left as null).
Json tools_read_alone(const JsonIndex& index, std::uint32_t tools, const boost::json::storage_ptr& storage) {
  if (index.kind(tools) != JsonIndexKind::Array) return index.value(tools, storage);
  JsonArray read(storage);
  index.for_each_child(tools, [&](std::uint32_t tool) {
    if (!index.is_object(tool)) return read.push_back(index.value(tool, storage));
    JsonObject lite(storage);
    for (const std::string_view key : {"name", "type", "max_uses"})
      if (const auto at = index.find(tool, key); at != JsonIndex::kNone) lite[key] = index.value(at, storage);
    if (const auto schema = index.find(tool, "input_schema"); schema != JsonIndex::kNone) {
      if (!index.is_object(schema)) {
        lite["input_schema"] = index.value(schema, storage);
      } else {
        JsonObject names(storage);
        if (const auto properties = index.find(schema, "properties"); index.is_object(properties)) {
          JsonObject keys(storage);
          index.for_each_child(properties,
                               [&](std::uint32_t property) { keys.emplace(index.key(property), nullptr); });
          names["properties"] = std::move(keys);
        } else if (properties != JsonIndex::kNone) {
          names["properties"] = index.value(properties, storage);
        }
        if (const auto required = index.find(schema, "required"); required != JsonIndex::kNone)
          names["required"] = index.value(required, storage);
        lite["input_schema"] = std::move(names);
      }
    }
    read.push_back(std::move(lite));
  });
  return read;
}

/// The members of a body that the request's context (its model, its session) and the reply (its tool
/// schemas, the web search tool, whether it streams) read, in memory of their own.
Json members_read_alone(const JsonIndex& index) {
  std::size_t size = 0;
  for (const std::string_view key : {"metadata", "model", "stream", "tool_choice", "tools"})
    if (const auto at = index.find(JsonIndex::kRoot, key); at != JsonIndex::kNone)
      size += index.span(at).size();
  const auto storage = document_storage(size);
  JsonObject read(storage);
  for (const std::string_view key : {"metadata", "model", "stream", "tool_choice"}) {
    if (const auto at = index.find(JsonIndex::kRoot, key); at != JsonIndex::kNone)
      read[key] = index.value(at, storage);
  }
  if (const auto tools = index.find(JsonIndex::kRoot, "tools"); tools != JsonIndex::kNone)
    read["tools"] = tools_read_alone(index, tools, storage);
  return read;
}

std::string endpoint_of(const ApiRoute& route, const ProxyRequest& request) {
  if (!route.endpoint.empty())
    return endpoint_with_query(route.endpoint, request.has_query(), request.query());
  std::string_view path = request.path();
  if (!route.local_prefix.empty()) {
    if (auto rest = strip_prefix(path, route.local_prefix); rest && rest->starts_with('/')) path = *rest;
  }
  // The Gemini CLI puts the model and the streaming mode in the URL, so its query goes along.
  if (route.client == ClientFormat::Gemini) {
    return endpoint_with_query(path, request.has_query(), request.query());
  }
  return std::string(path);
}

std::unique_ptr<RequestFacts> facts_of(const ApiRoute& route, const Json& body) {
  auto owned = std::make_unique<RequestFacts>();
  RequestFacts& facts = *owned;
  facts.streaming = JsonView(body)["stream"].is_true();
  if (route.pass_through) return owned;
  if (route.client == ClientFormat::Responses) {
    facts.tool_kinds = tool_kind_map_from_request(body);
    facts.namespaces = namespace_tool_map(body);
  } else if (route.client == ClientFormat::Anthropic) {
    facts.tool_schemas = index_tool_schemas(body);
    if (const auto name = web_search_tool_name(JsonView(body))) facts.web_search_tool.emplace(*name);
    facts.web_search_max_uses = web_search_max_uses(JsonView(body));
  }
  return owned;
}

/// The response of the last event of a Responses event text, as the format's table reads its events: none
/// where the events stop short of it, a failure where they report one.
Result<std::optional<Json>, ProxyError> completed_response(std::string_view events) {
  SseReader reader;
  reader.append(events);
  reader.append("\n\n");
  std::optional<Json> completed;
  while (const auto block = reader.next()) {
    const SseFields fields = read_sse_fields(*block);
    if (!fields.data) continue;
    auto data = parse_event_json(*fields.data);
    if (!data) continue;
    const JsonView event(*data);
    switch (read_stream_event(ApiFormat::OpenAiResponses, fields.event, event).role) {
      case EventRole::Terminal:
        if (const auto* response = event["response"].get()) completed = *response;
        break;
      case EventRole::Error:
        return fail(stream_error_failure(error_message_of(ClientFormat::Responses, event)));
      default: break;
    }
  }
  return completed;
}

/// A whole body's content coding undone in place; one that does not decode, or decodes beyond the limit,
/// is a failure, never passed on as it came.
Result<bool, ProxyError> decode_upstream_body_or_fail(const net::HttpHeaders& upstream, std::string& bytes) {
  const auto coding = net::content_encoding_of_headers(upstream);
  if (!coding) return false;
  auto decoded = net::decode_content_encoding(*coding, bytes, kMaxUpstreamBody);
  if (!decoded) {
    if (decoded.error().kind == net::ContentDecodeError::Kind::TooLarge)
      return fail(ProxyError::too_large(kMaxUpstreamBody));
    return fail(
        ProxyError::forward_failed(fmt::format("上游响应解压失败 ({}): {}", *coding, decoded.error())));
  }
  if (!*decoded) return false;
  bytes = std::move(**decoded);
  return true;
}

/// A whole body that is not JSON: an event stream that came without its content type is folded into the
/// answer it stands for, in the upstream's format; anything else fails with a description of the body.
Result<Json, ProxyError> fold_unparsed_body(const FormatPlan& plan, std::string_view tag,
                                            const net::HttpHeaders& upstream, std::string_view body,
                                            std::string_view cause) {
  const bool sse = looks_like_sse(body);
  if (plan.is(ApiFormat::Anthropic, ApiFormat::OpenAiChat) ||
      plan.is(ApiFormat::Anthropic, ApiFormat::OpenAiResponses)) {
    if (sse) {
      log::warn("[Claude] 上游对非流请求返回未标记的 SSE 体（api_format={}），按 SSE 聚合兜底",
                api_format_id(plan.upstream));
      auto folded = plan.upstream == ApiFormat::OpenAiResponses ? aggregate_responses_sse(body)
                                                                : aggregate_chat_sse(body);
      if (!folded) {
        log::error("[Claude] SSE 聚合兜底失败: {}, body_bytes={}", folded.error(), body.size());
        return fail(transform_error_with_body(folded.error(), upstream, body));
      }
      return folded;
    }
  } else if (plan.is(ApiFormat::OpenAiResponses, ApiFormat::OpenAiChat)) {
    if (!sse) {
      log::error("[Codex] 解析 Chat 上游响应失败: {}, body_bytes={}", cause, body.size());
      return fail(parse_error_with_body("Failed to parse upstream chat response", cause, upstream, body));
    }
    log::warn("[Codex] 上游对非流请求返回未标记的 SSE 体，按 Chat SSE 聚合兜底");
    auto folded = aggregate_chat_sse(body);
    if (!folded) {
      log::error("[Codex] SSE 聚合兜底失败: {}, body_bytes={}", folded.error(), body.size());
      return fail(transform_error_with_body(folded.error(), upstream, body));
    }
    return folded;
  } else if (plan.is(ApiFormat::OpenAiResponses, ApiFormat::Anthropic)) {
    if (!sse) {
      log::error("[Codex] Failed to parse Anthropic upstream response: {}, body_bytes={}", cause,
                 body.size());
      return fail(
          parse_error_with_body("Failed to parse upstream anthropic response", cause, upstream, body));
    }
    log::warn("[Codex] Upstream returned an unmarked Anthropic SSE body, falling back to aggregation");
    auto message = aggregate_anthropic_sse(body);
    if (!message) {
      auto error = ProxyError::transform(message.error().message);
      log::error("[Codex] Failed to aggregate Anthropic SSE body: {}", error);
      return fail(std::move(error));
    }
    return std::move(*message);
  }
  // A Gemini body is never read as an event stream.
  log::error("[{}] 解析上游响应失败: {}, body_bytes={}", tag, cause, body.size());
  return fail(parse_error_with_body("Failed to parse upstream response", cause, upstream, body));
}

/// The one reply that a converted event stream in the client's format stands for.
Result<Json, ProxyError> fold_client_events(ClientFormat client, std::string_view tag,
                                            std::string_view events, std::size_t body_bytes) {
  if (client != ClientFormat::Anthropic) {
    auto response = TRY(completed_response(events));
    if (!response) return fail(ProxyError::transform("upstream stream ended without a completed response"));
    return std::move(*response);
  }
  auto message = aggregate_anthropic_sse(events);
  if (!message) {
    log::error("[{}] SSE 聚合兜底失败: {}, body_bytes={}", tag, message.error().message, body_bytes);
    return fail(ProxyError::transform(message.error().message));
  }
  return std::move(*message);
}

/// Converts a whole streamed upstream body and folds the client-format events into one reply.
Task<Result<ProxyResponse, ProxyError>> aggregate_converted_stream(
    const ApiRoute& route, RequestContext& request, ForwardSuccess served, const RequestFacts& facts,
    const GeminiShadowTarget& shadow, Recording& recording, const FormatPlan& plan) {
  const bool from_responses = plan.is(ApiFormat::Anthropic, ApiFormat::OpenAiResponses);
  const bool chatgpt = plan.vendor == Vendor::ChatGptAccount;
  // The use limit is kept by the converter as the events pass, which a coded body would hide from it.
  const auto coding = net::content_encoding_of_headers(served.response.headers);
  if (coding && from_responses && facts.web_search_max_uses && chatgpt) {
    co_return fail(ProxyError::transform(fmt::format(
        "Cannot enforce Anthropic WebSearch max_uses on a compressed Codex SSE response ({})", *coding)));
  }
  // The app's limit on a whole answer holds for one that streams, while its failover is on.
  const std::uint32_t limit = request.app_config.non_streaming_timeout;
  std::stop_source read_done;
  const auto timed_out = std::make_shared<bool>(false);
  if (limit > 0) {
    spawn([](std::chrono::seconds limit, std::stop_token done, std::stop_source upstream,
             std::shared_ptr<bool> flag) -> Task<> {
      if (!co_await sleep_for(limit, done)) co_return;
      *flag = true;
      upstream.request_stop();
    }(std::chrono::seconds(limit), read_done.get_token(), facts.upstream_stop, timed_out));
  }
  const auto cut_off = [&] {
    return ProxyError::timeout(fmt::format("响应体读取超时: {}s（上游发完响应头后 body 未到达）", limit));
  };
  // A ChatGPT account's stream with no search limit to keep is folded as Responses events and converted
  // whole; other Responses streams go through the converter a streaming client would have had.
  const bool fold_responses = from_responses && chatgpt && !facts.web_search_max_uses;
  std::optional<Json> reply;
  if (from_responses && !coding && !fold_responses) {
    // Converted as it arrives.
    auto events = co_await collect_responses_sse_as_anthropic_text(
        *served.response.body, facts.web_search_tool, facts.web_search_max_uses, kMaxUpstreamBody);
    read_done.request_stop();
    served.connection.release();
    if (*timed_out) co_return fail(cut_off());
    if (!events) co_return fail(std::move(events).error());
    auto message = aggregate_anthropic_sse(*events);
    if (!message) co_return fail(ProxyError::transform(message.error().message));
    reply = std::move(*message);
  } else {
    auto bytes = co_await net::read_body(*served.response.body, kMaxUpstreamBody);
    read_done.request_stop();
    served.connection.release();
    if (*timed_out) co_return fail(cut_off());
    if (!bytes) {
      if (bytes.error().kind == net::HttpError::Kind::TooLarge)
        co_return fail(ProxyError::too_large(kMaxUpstreamBody));
      co_return fail(
          ProxyError::forward_failed(fmt::format("Failed to read response body: {}", bytes.error())));
    }
    CO_TRY(decode_upstream_body_or_fail(served.response.headers, *bytes));
    if (fold_responses) {
      auto folded = aggregate_responses_sse(*bytes);
      if (!folded) co_return fail(std::move(folded).error());
      // What the upstream says it used is recorded even when its answer cannot be converted.
      auto upstream_usage = usage_as_counted_by(route.client, ClientFormat::Responses,
                                                usage_from_body(ClientFormat::Responses, *folded));
      auto converted = convert_whole_body(plan, std::move(*folded), facts, shadow);
      if (!converted) {
        log::error("[{}] 转换响应失败: {}", request.display_tag, converted.error());
        recording.upstream_usage = std::move(upstream_usage);
        co_return fail(std::move(converted).error());
      }
      reply = std::move(*converted);
    } else {
      const std::size_t body_bytes = bytes->size();
      std::string events;
      if (from_responses) {
        auto decoded = net::body_from_chunks({std::move(*bytes)});
        events = CO_TRY(co_await collect_responses_sse_as_anthropic_text(
            *decoded, facts.web_search_tool, facts.web_search_max_uses, kMaxUpstreamBody));
      } else {
        // The upstream's own events, watched for their end: one that stops short of it is no answer.
        StreamUsageReader upstream(client_format_of(plan.upstream));
        upstream.feed(*bytes);
        upstream.finish();
        if (upstream.ending() == StreamEnding::Open) co_return fail(stream_cut_failure(plan.upstream));
        if (upstream.ending() == StreamEnding::Failed)
          co_return fail(stream_error_failure(upstream.failure()));
        auto converter = make_stream_converter(plan, facts, shadow);
        converter->feed(*bytes, events);
        converter->finish(events);
      }
      reply = CO_TRY(fold_client_events(route.client, request.display_tag, events, body_bytes));
    }
  }
  recording.base.streaming = false;
  recording.name_model(*reply);
  recording.write(usage_from_body(route.client, *reply), std::nullopt, request.elapsed_ms(), true);
  ProxyResponse response;
  response.status = served.response.status;
  response.headers = upstream_headers_for_client(served.response.headers, true);
  response.headers.push_back({"content-type", "application/json"});
  response.body = write_json(*reply);
  co_return response;
}

/// A streamed answer relayed to the client as it comes, converted where the client speaks another format.
Task<Result<ProxyResponse, ProxyError>> relay_stream(const ApiRoute& route, RequestContext& request,
                                                     ForwardSuccess served,
                                                     std::unique_ptr<RequestFacts> facts,
                                                     Recording& recording, const FormatPlan& plan,
                                                     GeminiShadowTarget shadow) {
  // A stream that came compressed, though it was asked for as it is, is decoded as it comes, so that what
  // reaches the client and the converters is its text, or a failure.
  if (auto decoding =
          net::decode_body_as_it_comes(served.response.headers, served.response.body, kMaxUpstreamBody);
      !decoding) {
    co_return fail(ProxyError::forward_failed(fmt::format("上游响应解压失败: {}", decoding.error())));
  }
  if (log::enabled(log::Level::Debug))
    log::debug("[{}] 已接收上游流式响应: status={}, headers={}", request.display_tag, served.response.status,
               logged_headers_text(served.response.headers));
  ProxyResponse response;
  if (plan.converts()) {
    // A stream converted into the client's format is the proxy's own: none of the upstream's headers
    // (its cookies, its server, its caching) describe it.
    response.status = 200;
    response.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
  } else {
    // The upstream's own end-to-end headers go along, also where the tool names in its events are put
    // back; an event stream is labelled as one, whatever the upstream called it.
    response.status = served.response.status;
    response.headers = upstream_headers_for_client(served.response.headers, false);
    if (!is_event_stream(served.response.headers)) {
      std::erase_if(response.headers,
                    [](const net::HttpHeader& header) { return header.name == "content-type"; });
      response.headers.push_back({"content-type", "text/event-stream"});
      if (!net::find_header(response.headers, "cache-control"))
        response.headers.push_back({"cache-control", "no-cache"});
    }
  }
  recording.base.streaming = true;
  // The app's stream time limits hold whether its automatic failover is on or off; a start the attempt
  // did not see decided is judged here by the same rule.
  PassthroughLimits limits;
  limits.first_byte = std::chrono::seconds(request.app_config.streaming_first_byte_timeout);
  limits.idle = std::chrono::seconds(request.app_config.streaming_idle_timeout);
  if (!served.response.start_decided) limits.start_of = plan.upstream;
  served.response.body =
      timed_sse_passthrough(std::move(served.response.body), std::string(request.display_tag), nullptr,
                            limits, [stop = facts->upstream_stop]() mutable { stop.request_stop(); });
  auto converter = make_stream_converter(plan, *facts, shadow);
  const auto start = request.start_time;
  response.stream =
      std::make_unique<RelayBody>(std::move(served), std::move(converter), std::move(facts), route.client,
                                  client_format_of(plan.upstream), recording.take(), start);
  co_return response;
}

/// A whole answer read, checked and converted where the client speaks another format.
Task<Result<ProxyResponse, ProxyError>> reply_with_body(const ApiRoute& route, RequestContext& request,
                                                        ForwardSuccess served, const RequestFacts& facts,
                                                        Recording& recording, const FormatPlan& plan,
                                                        GeminiShadowTarget shadow) {
  const bool reshaped = reshapes(plan);
  auto bytes = co_await net::read_body(*served.response.body, kMaxUpstreamBody);
  served.connection.release();
  if (!bytes) {
    if (bytes.error().kind == net::HttpError::Kind::TooLarge)
      co_return fail(ProxyError::too_large(kMaxUpstreamBody));
    co_return fail(
        ProxyError::forward_failed(fmt::format("Failed to read response body: {}", bytes.error())));
  }
  if (log::enabled(log::Level::Debug))
    log::debug("[{}] 已接收上游响应体: status={}, bytes={}, headers={}", request.display_tag,
               served.response.status, bytes->size(), logged_headers_text(served.response.headers));
  net::HttpHeaders headers = upstream_headers_for_client(served.response.headers, reshaped);
  const bool decoded = CO_TRY(decode_upstream_body_or_fail(served.response.headers, *bytes));
  if (decoded)
    std::erase_if(headers, [](const net::HttpHeader& header) { return header.name == "content-encoding"; });

  // A UTF-16 half without its partner reads as U+FFFD here as in a stream, so that one odd character does not
  // cost the whole answer. The start check has read most answers already.
  auto parsed =
      served.response.whole ? JsonResult<Json>(std::move(*served.response.whole)) : parse_event_json(*bytes);
  if (!reshaped) {
    // An answer of a JSON API that is no JSON (a gateway's HTML page, a body cut short) is no success.
    if (!parsed && !is_blank(*bytes)) {
      log::error("[{}] 解析上游响应失败: {}, body_bytes={}", request.display_tag, parsed.error(),
                 bytes->size());
      co_return fail(parse_error_with_body("Failed to parse upstream response", parsed.error(),
                                           served.response.headers, *bytes));
    }
    ProxyResponse response;
    response.status = served.response.status;
    response.headers = std::move(headers);
    response.body = std::move(*bytes);
    // The answer to a HEAD came without its body, saying how long it is.
    if (response.body.empty())
      if (const auto length = net::find_header(served.response.headers, "content-length"))
        response.head_length = parse_number<std::uint64_t>(trim(*length));
    if (parsed) recording.name_model(*parsed);
    recording.write(parsed ? usage_from_body(route.client, *parsed) : std::nullopt, std::nullopt,
                    request.elapsed_ms());
    co_return response;
  }
  if (!parsed) {
    auto folded =
        fold_unparsed_body(plan, request.display_tag, served.response.headers, *bytes, parsed.error());
    if (!folded) co_return fail(std::move(folded).error());
    parsed = std::move(*folded);
  }
  // What the upstream says it used is recorded even when its answer cannot be converted.
  const ClientFormat upstream = client_format_of(plan.upstream);
  auto upstream_usage = usage_as_counted_by(route.client, upstream, usage_from_body(upstream, *parsed));
  auto converted = convert_whole_body(plan, std::move(*parsed), facts, shadow);
  if (!converted) {
    log::error("[{}] 转换响应失败: {}", request.display_tag, converted.error());
    recording.upstream_usage = std::move(upstream_usage);
    co_return fail(std::move(converted).error());
  }
  recording.name_model(*converted);
  recording.write(usage_from_body(route.client, *converted), std::nullopt, request.elapsed_ms(), true);
  ProxyResponse response;
  response.status = served.response.status;
  response.headers = std::move(headers);
  response.headers.push_back({"content-type", "application/json"});
  response.body = write_json(*converted);
  co_return response;
}

/// The reply to a request the upstream answered well; `recording` writes the request's row.
Task<Result<ProxyResponse, ProxyError>> reply_for(ProxyContext& context, const ApiRoute& route,
                                                  RequestContext& request, ForwardSuccess served,
                                                  std::unique_ptr<RequestFacts> facts, Recording& recording) {
  // The images and search routes relay what the provider answers, whatever it speaks.
  const FormatPlan plan =
      route.pass_through ? FormatPlan{.client = format_of(route.client), .upstream = format_of(route.client)}
                         : served.response.plan;
  const bool reshaped = reshapes(plan);
  GeminiShadowTarget shadow{context.services.gemini_shadow.get(), request.provider->id,
                            request.session.session_id};

  // What the body is, as the attempt read it from its first line.
  const bool upstream_streams = served.response.events;
  // A client that asked for one message gets one, even from an upstream that only streams.
  if (upstream_streams && reshaped && !facts->streaming &&
      (route.client == ClientFormat::Anthropic || route.client == ClientFormat::Responses)) {
    co_return co_await aggregate_converted_stream(route, request, std::move(served), *facts, shadow,
                                                  recording, plan);
  }
  if (upstream_streams)
    co_return co_await relay_stream(route, request, std::move(served), std::move(facts), recording, plan,
                                    shadow);
  co_return co_await reply_with_body(route, request, std::move(served), *facts, recording, plan, shadow);
}

/// The reply to a request the upstream answered well, and its one row: a reply that fails leaves a
/// failure row with what the upstream said it used.
Task<Result<ProxyResponse, ProxyError>> build_reply(ProxyContext& context, const ApiRoute& route,
                                                    RequestContext& request, ForwardSuccess served,
                                                    std::unique_ptr<RequestFacts> facts) {
  request.provider = served.provider;
  request.upstream_model = served.response.final_model;
  Recording recording;
  recording.log = context.usage_log;
  recording.base.provider_id = request.provider->id;
  recording.base.app = request.app;
  recording.base.request_model = request.request_model;
  recording.base.upstream_model = request.upstream_model.value_or(request.request_model);
  recording.base.model = recording.base.upstream_model;
  recording.base.session_id = request.session.session_id;
  recording.base.status = served.response.status;
  recording.base.streaming = !route.pass_through && facts->streaming;
  recording.outcome = std::move(served.outcome);
  recording.board = context.services.status.get();
  recording.provider_name = request.provider->name;
  recording.tag = std::string(request.display_tag);
  recording.usage_label = usage_parser_label(route.client);

  auto reply = co_await reply_for(context, route, request, std::move(served), std::move(facts), recording);
  if (!reply) {
    // The row has the status of the general reply that the client is then given.
    ProxyResponse answer = proxy_error_into_response(reply.error());
    recording.write_failure(codex_error_message(reply.error()), answer.status, request.elapsed_ms(),
                            std::move(recording.upstream_usage));
    co_return answer;
  }
  co_return reply;
}

/// The client's answer when no provider served the request.
ProxyResponse failure_reply(const ApiRoute& route, const Provider& provider, std::string_view request_model,
                            std::string_view endpoint, const ForwardFailure& failure) {
  const ProxyError& error = failure.error;
  const auto& plan = failure.attempt.plan;
  const bool converted_upstream_error =
      !route.pass_through && error.is(ProxyError::Kind::UpstreamError) && plan && plan->converts();
  // An Anthropic client reads its own error shape, whatever format the provider answered in.
  if (route.client == ClientFormat::Anthropic && converted_upstream_error)
    return anthropic_error_from_upstream(error);
  // A Codex client is told by the local proxy, which names the endpoint, the provider, the model and the
  // upstream's status, whatever format the provider speaks.
  if (route.openai_errors) return codex_proxy_error_response(provider.name, request_model, endpoint, error);
  return proxy_error_into_response(error);
}

Task<Result<ProxyResponse, ProxyError>> run_api_request(ProxyContext& context, ProxyRequest request,
                                                        const ApiRoute& route) {
  if (route.gateway_token) {
    if (auto checked = co_await run_blocking(
            [&] { return check_claude_desktop_gateway_token(*context.database, request.headers); });
        !checked) {
      co_return fail(std::move(checked).error());
    }
  }
  // A Claude request goes as an index, so that the attempt writes the body in its first provider's format
  // from it; one for Copilot, whose format follows from the tree, is read into the tree at once, and so is a
  // small one for a provider of another format, whose tree costs less than converting it from the index.
  // The chain asked for here is the request's own.
  bool indexed = false;
  std::optional<Result<ProviderChain>> chain;
  if (route.reads_as_index) {
    chain = co_await context.services.router->select_providers_for_request(route.app);
    if (*chain && !(*chain)->empty()) {
      const Provider& first = *(*chain)->front();
      const bool converted_small = request.body.size() < kConvertedTreeBelow &&
                                   claude_provider_api_format(first) != ApiFormat::Anthropic;
      indexed = !is_claude_copilot_provider(first) && !converted_small;
    }
  }
  // Undoing a coding or reading a large body takes a while: a worker does it, never the I/O thread.
  const auto intake = [&]() -> Result<Intake, ProxyError> {
    if (route.decompress) {
      std::string decoded = TRY(decompress_request_body(request.headers, std::move(request.body)));
      request.body = std::move(decoded);
    }
    // The text stays with the request: the attempt writes from it, a repair or the next provider parses it.
    Intake read;
    read.text = std::make_shared<const std::string>(std::move(request.body));
    request.body = {};
    // Where the index refuses what the reader would take, the reader's tree goes on.
    if (indexed) {
      if (auto index = index_json(*read.text)) {
        replace_value(read.body, members_read_alone(*index));
        read.index = std::make_shared<const JsonIndex>(std::move(*index));
        return read;
      }
    }
    Json tree = TRY(parse_request_body(route, *read.text));
    replace_value(read.body, std::move(tree));
    return read;
  };
  const bool heavy = request.body.size() > (256 << 10) ||
                     (route.decompress && net::content_encoding_of_headers(request.headers).has_value());
  auto read = heavy ? co_await run_blocking(intake) : intake();
  if (!read) co_return fail(std::move(read).error());
  Json* body = &read->body;

  auto built = co_await build_request_context(context, request.headers, *body, route.display_tag,
                                              route.app_id, route.app, std::move(chain));
  if (!built) co_return fail(std::move(built).error());
  RequestContext& request_context = *built;
  if (route.client == ClientFormat::Gemini)
    request_context.request_model = model_from_gemini_path(request.path());

  const std::string endpoint = endpoint_of(route, request);
  auto facts = facts_of(route, *body);
  const bool streaming = facts->streaming;

  ForwardRequest forward;
  forward.app = route.app;
  forward.client = format_of(route.client);
  forward.method = request.method;
  forward.path = endpoint;
  forward.headers = std::move(request.headers);
  forward.header_cases = std::move(request.header_cases);
  if (!read->index) replace_value(forward.body, std::move(*body));
  forward.body_text = std::move(read->text);
  forward.body_index = std::move(read->index);
  forward.chain = std::move(request_context.providers);
  forward.client_streams =
      streaming || (route.client == ClientFormat::Gemini &&
                    split_path_query(endpoint).first.ends_with(":streamGenerateContent"));
  const std::stop_token client_gone = request.client_gone;
  facts->client_gone = request.client_gone;
  facts->on_client_gone.emplace(request.client_gone,
                                [stop = facts->upstream_stop]() mutable { stop.request_stop(); });
  forward.stop = facts->upstream_stop.get_token();
  const RequestForwarder forwarder = build_request_forwarder(request_context, context);
  auto result = co_await forward_request(forwarder, std::move(forward));
  if (result)
    co_return co_await build_reply(context, route, request_context, std::move(*result), std::move(facts));

  ForwardFailure failure = std::move(result).error();
  if (failure.provider) request_context.provider = failure.provider;
  ProxyResponse answer =
      failure_reply(route, *request_context.provider, request_context.request_model, endpoint, failure);
  if (context.services.status)
    context.services.status->answered(app_id(request_context.app), request_context.provider->id,
                                      request_context.provider->name);
  if (context.usage_log) {
    UsageRecord record;
    record.provider_id = request_context.provider->id;
    record.app = request_context.app;
    record.request_model = request_context.request_model;
    // The model the provider was asked for, as a served request's row has it.
    record.model = record.upstream_model = failure.attempt.upstream_model.value_or(record.request_model);
    record.session_id = request_context.session.session_id;
    record.latency_ms = request_context.elapsed_ms();
    record.duration_ms = record.latency_ms;
    record.streaming = route.pass_through ? false : streaming;
    if (client_gone.stop_requested()) {
      // The client left while the upstream was still being asked: that is why it failed.
      record.status = 499;
      record.error = "客户端断开连接";
    } else {
      // The row has the status the client is given.
      record.status = answer.status;
      record.error = codex_error_message(failure.error);
    }
    context.usage_log->submit(std::move(record));
  }
  co_return answer;
}

}  // namespace

Result<std::string, ProxyError> decompress_request_body(net::HttpHeaders& headers, std::string body) {
  const auto coding = net::content_encoding_of_headers(headers);
  if (!coding) return body;
  const auto tokens = split(*coding, ",");
  const bool supported =
      std::ranges::any_of(tokens, [](std::string_view token) { return !trim(token).empty(); }) &&
      std::ranges::all_of(tokens, [](std::string_view token) {
        return trim(token).empty() || net::is_supported_content_coding(trim(token));
      });
  if (!supported)
    return fail(
        ProxyError::invalid_request(fmt::format("Unsupported request content-encoding: {}", *coding)));
  log::debug("[Codex] 解压请求体: content-encoding={}", *coding);
  auto decoded = net::decode_content_encoding(*coding, body, kMaxRequestBody);
  if (!decoded) {
    if (decoded.error().kind == net::ContentDecodeError::Kind::TooLarge) {
      return fail(
          ProxyError::invalid_request(fmt::format("decompressed body exceeds {} bytes", kMaxRequestBody)));
    }
    log::warn("[Codex] 请求体解压失败 ({}): {}", *coding, decoded.error());
    return fail(ProxyError::invalid_request(
        fmt::format("Failed to decompress request body ({}): {}", *coding, decoded.error())));
  }
  if (!*decoded)
    return fail(
        ProxyError::invalid_request(fmt::format("Unsupported request content-encoding: {}", *coding)));
  std::erase_if(headers, [](const net::HttpHeader& header) {
    return is_one_of(ascii_lower(header.name), {"content-encoding", "content-length", "transfer-encoding"});
  });
  return std::move(**decoded);
}

Result<void, ProxyError> check_claude_desktop_gateway_token(Database& database,
                                                            const net::HttpHeaders& headers) {
  auto token = get_claude_desktop_gateway_token(database);
  if (!token) return fail(ProxyError::auth(token.error().text()));
  const std::string expected(trim(*token));
  const auto value = net::find_header(headers, "authorization");
  if (!value) return fail(ProxyError::auth("Claude Desktop gateway 缺少 Authorization 头"));
  if (!std::ranges::all_of(*value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); })) {
    return fail(ProxyError::auth("Authorization 头格式无效"));
  }
  std::string_view presented;
  if (value->size() >= 7 && (value->starts_with("Bearer ") || value->starts_with("bearer "))) {
    presented = trim(value->substr(7));
  }
  if (!constant_time_equals(presented, expected))
    return fail(ProxyError::auth("Claude Desktop gateway token 无效"));
  return {};
}

Task<ProxyResponse> handle_claude_desktop_models(ProxyContext& context, const ProxyRequest& request,
                                                 AppType app) {
  if (auto checked = co_await run_blocking(
          [&] { return check_claude_desktop_gateway_token(*context.database, request.headers); });
      !checked) {
    co_return proxy_error_into_response(checked.error());
  }
  // On this route every failure of the selection is reported as a database error.
  auto chain = co_await context.services.router->select_providers_for_request(app);
  if (!chain) co_return proxy_error_into_response(ProxyError::database(chain.error().text()));
  if (chain->empty())
    co_return proxy_error_into_response(ProxyError::make(ProxyError::Kind::NoAvailableProvider));
  auto models = claude_desktop_models_response(*chain->front());
  if (!models) co_return proxy_error_into_response(ProxyError::config(models.error().text()));
  co_return ProxyResponse::json(200, write_json(*models));
}

Task<ProxyResponse> handle_codex_models_catalog() {
  const auto empty = [] { return ProxyResponse::json(200, R"({"models":[]})"); };
  // Read on a worker: the catalog may be large, and the I/O thread never waits on a disk.
  co_return co_await run_blocking([empty]() -> ProxyResponse {
    const auto config = read_codex_config_text();
    const auto path =
        config ? resolve_codex_model_catalog_path(*config, get_codex_config_dir()) : std::nullopt;
    if (!path) {
      log::debug("[models] stale guard: catalog not served (model_catalog_json not set to quilvane catalog)");
      return empty();
    }
    std::error_code missing;
    if (!std::filesystem::exists(*path, missing)) return empty();
    const auto text = read_codex_model_catalog_text(*path);
    if (!text) {
      log::warn("[models] 拒绝读取越界或过大的目录文件: {}", text.error());
      return empty();
    }
    auto parsed = parse_json(*text);
    if (!parsed) return empty();
    return ProxyResponse::json(200, write_json(*parsed));
  });
}

Task<ProxyResponse> handle_api_request(ProxyContext& context, ProxyRequest request, const ApiRoute& route) {
  auto result = co_await run_api_request(context, std::move(request), route);
  if (result) co_return std::move(*result);
  co_return proxy_error_into_response(result.error());
}

}  // namespace quilvane::proxy
