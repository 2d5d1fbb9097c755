#include "proxy/handlers/body_intake.h"

#include <algorithm>
#include <string_view>

#include "base/json_lone_surrogates.h"
#include "base/log.h"
#include "base/text.h"
#include "net/content_encoding.h"
#include "proxy/handlers/api_handler.h"

namespace quilvane::proxy {
namespace {

Result<Json, ProxyError> parse_request_body(const ApiRoute& route, std::string_view body, bool& lone) {
  if (route.client == ClientFormat::Gemini && body.empty()) return Json(nullptr);
  // The tree lives in memory of its own, taken in large blocks and given back at once when the last value in
  // it goes, rather than a piece a value.
  auto parsed = parse_json_keeping_lone_surrogates(body, document_storage(body.size()), &lone);
  if (parsed) return Result<Json, ProxyError>(std::in_place, std::move(*parsed));
  std::string message = fmt::format("Failed to parse request body: {}", parsed.error());
  return fail(ProxyError::invalid_request(std::move(message)));
}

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

/// The members of a body that the request's context (its model, its session) and the reply (whether it
/// streams) read, in memory of their own.
Json members_read_alone(const JsonIndex& index) {
  std::size_t size = 0;
  for (const std::string_view key : {"metadata", "model", "stream"})
    if (const auto at = index.find(JsonIndex::kRoot, key); at != JsonIndex::kNone)
      size += index.span(at).size();
  const auto storage = document_storage(size);
  JsonObject read(storage);
  for (const std::string_view key : {"metadata", "model", "stream"}) {
    if (const auto at = index.find(JsonIndex::kRoot, key); at != JsonIndex::kNone)
      read[key] = index.value(at, storage);
  }
  return read;
}

}  // namespace

Json tool_members_read_alone(const JsonIndex& index) {
  std::size_t size = 0;
  for (const std::string_view key : {"tool_choice", "tools"})
    if (const auto at = index.find(JsonIndex::kRoot, key); at != JsonIndex::kNone)
      size += index.span(at).size();
  const auto storage = document_storage(size);
  JsonObject read(storage);
  if (const auto choice = index.find(JsonIndex::kRoot, "tool_choice"); choice != JsonIndex::kNone)
    read["tool_choice"] = index.value(choice, storage);
  if (const auto tools = index.find(JsonIndex::kRoot, "tools"); tools != JsonIndex::kNone)
    read["tools"] = tools_read_alone(index, tools, storage);
  return read;
}

namespace {

Result<Intake, ProxyError> take_body(ProxyRequest& request, const ApiRoute& route, bool indexed) {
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
    if (auto index = index_json(*read.text, true)) {
      read.lone_surrogates = index->holds_lone_surrogates();
      replace_value(read.body, members_read_alone(*index));
      read.index = std::make_shared<const JsonIndex>(std::move(*index));
      return read;
    }
  }
  Json tree = TRY(parse_request_body(route, *read.text, read.lone_surrogates));
  replace_value(read.body, std::move(tree));
  return read;
}

}  // namespace

Task<Result<Intake, ProxyError>> read_request_body(ProxyRequest& request, const ApiRoute& route,
                                                   bool indexed) {
  const auto intake = [&] { return take_body(request, route, indexed); };
  const bool heavy = request.body.size() > (256 << 10) ||
                     (route.decompress && net::content_encoding_of_headers(request.headers).has_value());
  co_return heavy ? co_await run_blocking(intake) : intake();
}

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

}  // namespace quilvane::proxy
