#include "net/content_encoding.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include "base/log.h"
#include "base/text.h"

namespace quilvane::net {
namespace {

using Kind = ContentDecodeError::Kind;
using Decoded = Result<std::string, ContentDecodeError>;

constexpr std::size_t kStep = 64 * 1024;

ContentDecodeError too_large(std::size_t limit) {
  return {Kind::TooLarge, fmt::format("解压输出超过上限 {} 字节", limit)};
}

ContentDecodeError corrupt(std::string text) { return {Kind::Corrupt, std::move(text)}; }

std::vector<std::string_view> tokens_of(std::string_view list) {
  std::vector<std::string_view> tokens;
  for (std::string_view token : split(list, ",")) {
    token = trim(token);
    if (!token.empty() && token != "identity") tokens.push_back(token);
  }
  return tokens;
}

/// `window_bits` chooses the framing: 15 + 16 gzip, 15 zlib, -15 raw deflate.
Decoded inflate_with(std::string_view input, int window_bits, std::size_t limit) {
  z_stream stream{};
  if (inflateInit2(&stream, window_bits) != Z_OK) return fail(corrupt("cannot start the inflater"));
  std::string out;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    const std::size_t before = out.size();
    out.resize(before + kStep);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    stream.avail_out = kStep;
    status = inflate(&stream, Z_NO_FLUSH);
    out.resize(before + kStep - stream.avail_out);
    if (out.size() > limit) {
      inflateEnd(&stream);
      return fail(too_large(limit));
    }
    if (status == Z_BUF_ERROR && stream.avail_in == 0) status = Z_DATA_ERROR;
    if (status != Z_OK && status != Z_STREAM_END) {
      const std::string message = stream.msg ? stream.msg : "corrupt deflate stream";
      inflateEnd(&stream);
      return fail(corrupt(status == Z_DATA_ERROR && !stream.msg ? "unexpected end of file" : message));
    }
  }
  inflateEnd(&stream);
  return out;
}

Decoded unbrotli(std::string_view input, std::size_t limit) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return fail(corrupt("cannot start the brotli decoder"));
  std::string out;
  auto next_in = reinterpret_cast<const std::uint8_t*>(input.data());
  std::size_t available_in = input.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    const std::size_t before = out.size();
    out.resize(before + kStep);
    auto next_out = reinterpret_cast<std::uint8_t*>(out.data() + before);
    std::size_t available_out = kStep;
    result =
        BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.resize(before + kStep - available_out);
    if (out.size() > limit) {
      BrotliDecoderDestroyInstance(state);
      return fail(too_large(limit));
    }
  }
  const BrotliDecoderErrorCode code = BrotliDecoderGetErrorCode(state);
  BrotliDecoderDestroyInstance(state);
  if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
  if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
    return fail(corrupt("unexpected end of brotli stream"));
  return fail(corrupt(fmt::format("brotli: {}", BrotliDecoderErrorString(code))));
}

Decoded unzstd(std::string_view input, std::size_t limit) {
  ZSTD_DStream* stream = ZSTD_createDStream();
  if (!stream) return fail(corrupt("cannot start the zstd decoder"));
  std::string out;
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  while (true) {
    const std::size_t before = out.size();
    out.resize(before + kStep);
    ZSTD_outBuffer buffer{out.data() + before, kStep, 0};
    const std::size_t hint = ZSTD_decompressStream(stream, &buffer, &in);
    out.resize(before + buffer.pos);
    if (ZSTD_isError(hint)) {
      ZSTD_freeDStream(stream);
      return fail(corrupt(fmt::format("zstd: {}", ZSTD_getErrorName(hint))));
    }
    if (out.size() > limit) {
      ZSTD_freeDStream(stream);
      return fail(too_large(limit));
    }
    const bool input_used = in.pos == in.size;
    if (hint == 0 && input_used) break;
    if (hint != 0 && input_used && buffer.pos < kStep) {
      ZSTD_freeDStream(stream);
      return fail(corrupt("unexpected end of zstd stream"));
    }
  }
  ZSTD_freeDStream(stream);
  return out;
}

Decoded decode_one(std::string_view token, std::string_view input, std::size_t limit) {
  if (token == "gzip" || token == "x-gzip") return inflate_with(input, 15 + 16, limit);
  if (token == "br") return unbrotli(input, limit);
  if (token == "zstd" || token == "zst") return unzstd(input, limit);
  // Output over the limit is no sign of the wrong framing, so only corrupt data tries raw deflate.
  Decoded zlib = inflate_with(input, 15, limit);
  if (zlib || zlib.error().kind == Kind::TooLarge) return zlib;
  log::debug("deflate 按 zlib 解压失败（{}），回退 raw deflate", zlib.error());
  return inflate_with(input, -15, limit);
}

}  // namespace

std::optional<std::string> content_encoding_of_headers(const HttpHeaders& headers) {
  std::vector<std::string_view> values;
  for (const std::string_view value : header_values(headers, "content-encoding")) {
    const bool visible =
        std::ranges::all_of(value, [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
    if (visible && !trim(value).empty()) values.push_back(trim(value));
  }
  std::string list = ascii_lower(join(values, ", "));
  if (tokens_of(list).empty()) return std::nullopt;
  return list;
}

bool is_supported_content_coding(std::string_view token) {
  return is_one_of(token, {"gzip", "x-gzip", "deflate", "br", "zstd", "zst"});
}

Result<std::optional<std::string>, ContentDecodeError> decode_content_encoding(std::string_view list,
                                                                               std::string_view body,
                                                                               std::size_t limit) {
  const std::vector<std::string_view> tokens = tokens_of(list);
  if (tokens.empty()) return std::nullopt;
  if (tokens.size() > kMaxContentCodings) {
    return fail(corrupt(
        fmt::format("content-encoding stacks {} codings, more than {}", tokens.size(), kMaxContentCodings)));
  }
  if (!std::ranges::all_of(tokens, is_supported_content_coding)) {
    log::warn("不支持的 content-encoding: {}，跳过解压", list);
    return std::nullopt;
  }
  std::string decoded;
  std::string_view input = body;
  for (auto token = tokens.rbegin(); token != tokens.rend(); ++token) {
    decoded = TRY(decode_one(*token, input, limit));
    input = decoded;
  }
  return decoded;
}

}  // namespace quilvane::net
