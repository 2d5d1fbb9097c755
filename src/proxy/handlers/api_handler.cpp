#include "proxy/handlers/api_handler.h"

#include <algorithm>
#include <filesystem>

#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"
#include "convert/claude_request.h"
#include "live/claude_desktop/claude_desktop_routes.h"
#include "live/codex/codex_live_files.h"
#include "live/codex/codex_model_catalog.h"
#include "net/content_encoding.h"
#include "proxy/handlers/body_intake.h"
#include "proxy/handlers/converted_stream_reply.h"
#include "proxy/handlers/error_reply.h"
#include "proxy/handlers/reply_conversion.h"
#include "proxy/handlers/reply_recording.h"
#include "proxy/handlers/request_context.h"
#include "proxy/handlers/stream_relay.h"
#include "proxy/handlers/whole_reply.h"
#include "proxy/routing/provider_router.h"
#include "proxy/upstream/endpoint.h"
#include "settings/tool_paths.h"
#include "usage/request_log.h"

namespace quilvane::proxy {
namespace {

/// Below this, a request converted to another format is read into a tree and converted from it: the same
/// text as from the index, at less cost for a small body.
constexpr std::size_t kConvertedTreeBelow = 4096;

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

/// The reply to a request the upstream answered well; `recording` writes the request's row.
Task<Result<ProxyResponse, ProxyError>> reply_for(ProxyContext& context, const ApiRoute& route,
                                                  RequestContext& request, ForwardSuccess served,
                                                  std::unique_ptr<RequestFacts> facts, Recording& recording) {
  // The images and search routes relay what the provider answers, whatever it speaks.
  const FormatPlan plan = route.pass_through ? FormatPlan{.client = api_format_of(route.client),
                                                          .upstream = api_format_of(route.client)}
                                             : served.response.plan;
  const bool reshaped = reshapes(plan);
  GeminiShadowTarget shadow{context.services.gemini_shadow.get(), request.provider->id,
                            request.session.session_id};

  // What the body is, as the attempt read it from its first line.
  const bool upstream_streams = served.response.events;
  // A client that asked for one message gets one, even from an upstream that only streams.
  if (upstream_streams && reshaped && !facts->streaming &&
      (route.client == ClientFormat::Anthropic || route.client == ClientFormat::Responses)) {
    co_return co_await aggregate_converted_stream(route.client, request, std::move(served), *facts, shadow,
                                                  recording, plan);
  }
  if (upstream_streams)
    co_return co_await relay_stream(route.client, request, std::move(served), std::move(facts), recording,
                                    plan, shadow);
  co_return co_await reply_with_body(route.client, request, std::move(served), *facts, recording, plan,
                                     shadow);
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
                            std::move(recording.upstream_usage), std::nullopt, reply.error().told);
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

/// The provider chain asked for now, and whether the body is read as an index: a Claude request goes as one,
/// so that the attempt writes the body in its first provider's format from it; one for Copilot, whose format
/// follows from the tree, is read into the tree at once, and so is a small one for a provider of another
/// format, whose tree costs less than converting it from the index. The chain is the request's own.
struct IntakePlan {
  std::optional<Result<ProviderChain>> chain;
  bool indexed = false;
};

Task<IntakePlan> plan_intake(ProxyContext& context, const ApiRoute& route, const ProxyRequest& request) {
  IntakePlan plan;
  if (!route.reads_as_index) co_return plan;
  plan.chain = co_await context.services.router->select_providers_for_request(route.app);
  if (*plan.chain && !(*plan.chain)->empty()) {
    const Provider& first = *(*plan.chain)->front();
    const bool converted_small = request.body.size() < kConvertedTreeBelow &&
                                 claude_provider_api_format(first) != ApiFormat::Anthropic;
    plan.indexed = !is_claude_copilot_provider(first) && !converted_small;
  }
  co_return plan;
}

/// What the forwarder is handed: the client's request with its body, as tree, text and index, and the chain;
/// the upstream is stopped when the client leaves.
ForwardRequest forward_request_of(const ApiRoute& route, ProxyRequest& request,
                                  RequestContext& request_context, Intake& read, RequestFacts& facts,
                                  const std::string& endpoint) {
  ForwardRequest forward;
  forward.app = route.app;
  forward.client = api_format_of(route.client);
  forward.method = request.method;
  forward.path = endpoint;
  forward.headers = std::move(request.headers);
  forward.header_cases = std::move(request.header_cases);
  if (!read.index) replace_value(forward.body, std::move(read.body));
  forward.body_text = std::move(read.text);
  forward.body_index = std::move(read.index);
  forward.lone_surrogates = read.lone_surrogates;
  forward.chain = std::move(request_context.providers);
  forward.client_streams =
      facts.streaming || (route.client == ClientFormat::Gemini &&
                          split_path_query(endpoint).first.ends_with(":streamGenerateContent"));
  facts.client_gone = request.client_gone;
  facts.on_client_gone.emplace(request.client_gone,
                               [stop = facts.upstream_stop]() mutable { stop.request_stop(); });
  forward.stop = facts.upstream_stop.get_token();
  return forward;
}

/// The answer when no provider served the request, and its failure row.
ProxyResponse answer_forward_failure(ProxyContext& context, const ApiRoute& route,
                                     RequestContext& request_context, const ForwardFailure& failure,
                                     std::string_view endpoint, bool streaming,
                                     const std::stop_token& client_gone) {
  if (failure.provider) request_context.provider = failure.provider;
  ProxyResponse answer =
      failure_reply(route, *request_context.provider, request_context.request_model, endpoint, failure);
  if (context.services.status)
    context.services.status->answered(app_id(request_context.app), request_context.provider->id,
                                      request_context.provider->name);
  if (!context.usage_log) return answer;
  UsageRecord record;
  record.provider_id = request_context.provider->id;
  record.app = request_context.app;
  record.request_model = request_context.request_model;
  // The model the provider was asked for, as a served request's row has it.
  record.model = record.upstream_model = failure.attempt.upstream_model.value_or(record.request_model);
  // An error the provider answered with is under the model it names, as an answer is.
  if (failure.error.is(ProxyError::Kind::UpstreamError) && failure.error.body)
    if (auto named = model_named_by(*failure.error.body)) record.model = std::move(*named);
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
    record.error_told = failure.error.told;
  }
  context.usage_log->submit(std::move(record));
  return answer;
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
  IntakePlan intake = co_await plan_intake(context, route, request);
  auto read = co_await read_request_body(request, route, intake.indexed);
  if (!read) co_return fail(std::move(read).error());

  auto built = co_await build_request_context(context, request.headers, read->body, route.display_tag,
                                              route.app_id, route.app, std::move(intake.chain));
  if (!built) co_return fail(std::move(built).error());
  RequestContext& request_context = *built;
  if (route.client == ClientFormat::Gemini)
    request_context.request_model = model_from_gemini_path(request.path());

  const std::string endpoint = endpoint_of(route, request);
  auto facts = facts_of(route.client, route.pass_through, *read);
  if (route.client == ClientFormat::Responses && !route.pass_through)
    facts->tool_call_history = context.services.codex_history;
  const bool streaming = facts->streaming;
  const std::stop_token client_gone = request.client_gone;
  ForwardRequest forward = forward_request_of(route, request, request_context, *read, *facts, endpoint);
  const RequestForwarder forwarder = build_request_forwarder(request_context, context);
  auto result = co_await forward_request(forwarder, std::move(forward));
  if (result)
    co_return co_await build_reply(context, route, request_context, std::move(*result), std::move(facts));
  co_return answer_forward_failure(context, route, request_context, result.error(), endpoint, streaming,
                                   client_gone);
}

}  // namespace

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
    // A request of the proxy's own, under no plan.
    Files no_plan;
    const auto config = read_codex_config_text(no_plan);
    const auto path =
        config ? resolve_codex_model_catalog_path(*config, get_codex_config_dir()) : std::nullopt;
    if (!path) {
      log::debug("[models] stale guard: catalog not served (model_catalog_json not set to quilvane catalog)");
      return empty();
    }
    std::error_code missing;
    if (!std::filesystem::exists(*path, missing)) return empty();
    const auto text = read_codex_model_catalog_text(no_plan, *path);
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
