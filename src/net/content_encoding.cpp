/*
 * Turns a coded HTTP body back into plain bytes along two paths that share the same token parsing
 * and error helpers. The whole-body path runs one complete decoder per coding and hands each
 * result to the next. The streaming path builds a chain of layers, each keeping its decoder state
 * between pieces, and a body reader pulls coded pieces through that chain. Both walk the coding
 * list backwards, because the coding named last was applied last. Output grows in fixed steps with
 * the limit checked after each one, and a stream must be finished after its last piece so that a
 * truncated body is noticed.
 */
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

// Room added to the output before each decoder call, and so the most that can be written between
// two limit checks. With a limit of 100000 bytes, the first step may fill 65536, which passes, and
// the second up to 131072, which is refused. Peak use is therefore the limit plus at most one
// step.
constexpr std::size_t kStep = 64 * 1024;

// The body reader maps this kind to its own `TooLarge`, and `decode_one` relies on it to tell
// oversized output from wrong framing, so it must stay distinct from `corrupt`.
ContentDecodeError too_large(std::size_t limit) {
  return {Kind::TooLarge, fmt::format("解压输出超过上限 {} 字节", limit)};
}

// Also used when a decoder cannot be created or a list is too long, so `Corrupt` means every
// failure here other than output over the limit.
ContentDecodeError corrupt(std::string text) { return {Kind::Corrupt, std::move(text)}; }

// Splits a coding list into the names that need work: "gzip, identity,, br" gives "gzip" and "br".
// The results are views into `list`, which must outlive them. "identity" is compared exactly, so
// the list has to be lower-cased beforehand.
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
  // Zeroed so that zlib finds null allocator pointers and falls back on its default ones.
  z_stream stream{};
  if (inflateInit2(&stream, window_bits) != Z_OK) return fail(corrupt("cannot start the inflater"));
  std::string out;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    // Each round opens one step of room behind what is already decoded and then cuts off the
    // unused part, so `out.size()` counts real bytes only and can be held against the limit.
    const std::size_t before = out.size();
    out.resize(before + kStep);
    // Set anew each round because the resize may have moved the string's buffer.
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    stream.avail_out = kStep;
    status = inflate(&stream, Z_NO_FLUSH);
    out.resize(before + kStep - stream.avail_out);
    // Checked before the status, so output that passes the limit is refused even if the stream
    // ended in this very step. Each way out of the loop has to release the inflater itself.
    if (out.size() > limit) {
      inflateEnd(&stream);
      return fail(too_large(limit));
    }
    // There was free output room, so a buffer error with no input left means the data stopped
    // early. Turning it into a data error also ends the loop, which could otherwise make no more
    // progress.
    if (status == Z_BUF_ERROR && stream.avail_in == 0) status = Z_DATA_ERROR;
    if (status != Z_OK && status != Z_STREAM_END) {
      const std::string message = stream.msg ? stream.msg : "corrupt deflate stream";
      inflateEnd(&stream);
      // zlib sets a message for real data errors, so a data error without one is the truncation
      // marked above. An empty input ends here too, as "unexpected end of file".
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
  // Starts as "needs more output" only so that the loop is entered; the first call replaces it.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    const std::size_t before = out.size();
    out.resize(before + kStep);
    auto next_out = reinterpret_cast<std::uint8_t*>(out.data() + before);
    std::size_t available_out = kStep;
    result =
        BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    // `available_out` now holds the room left unused: with 10 of 65536 bytes left over, the string
    // keeps 65526 new ones.
    out.resize(before + kStep - available_out);
    if (out.size() > limit) {
      BrotliDecoderDestroyInstance(state);
      return fail(too_large(limit));
    }
  }
  // Read before the state is destroyed, since the code lives inside it.
  const BrotliDecoderErrorCode code = BrotliDecoderGetErrorCode(state);
  BrotliDecoderDestroyInstance(state);
  if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
  // The whole input was offered at once, so a request for more means the stream was cut short.
  if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
    return fail(corrupt("unexpected end of brotli stream"));
  return fail(corrupt(fmt::format("brotli: {}", BrotliDecoderErrorString(code))));
}

Decoded unzstd(std::string_view input, std::size_t limit) {
  ZSTD_DStream* stream = ZSTD_createDStream();
  if (!stream) return fail(corrupt("cannot start the zstd decoder"));
  std::string out;
  // The third member is the read position, which the decoder moves forward across the calls below.
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  while (true) {
    const std::size_t before = out.size();
    out.resize(before + kStep);
    ZSTD_outBuffer buffer{out.data() + before, kStep, 0};
    // The return value is an error code, zero when a frame is complete and fully written out, or
    // otherwise a hint that more is to come. It must pass `ZSTD_isError` before it is read as a
    // hint.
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
    // A finished frame ends the loop only when the input is used up as well; with bytes left, the
    // next round starts on the following frame.
    const bool input_used = in.pos == in.size;
    if (hint == 0 && input_used) break;
    // A full buffer may just mean that decoded data is still waiting inside the decoder, so only
    // an unfilled one with no input left proves that the frame was cut off.
    if (hint != 0 && input_used && buffer.pos < kStep) {
      ZSTD_freeDStream(stream);
      return fail(corrupt("unexpected end of zstd stream"));
    }
  }
  ZSTD_freeDStream(stream);
  return out;
}

// Expects a token that `is_supported_content_coding` accepts, because whatever is not matched by
// the first three tests is handled as "deflate", which is sent both as zlib and as raw deflate.
Decoded decode_one(std::string_view token, std::string_view input, std::size_t limit) {
  if (token == "gzip" || token == "x-gzip") return inflate_with(input, 15 + 16, limit);
  if (token == "br") return unbrotli(input, limit);
  if (token == "zstd" || token == "zst") return unzstd(input, limit);
  // Output over the limit is no sign of the wrong framing, so only corrupt data tries raw deflate.
  Decoded zlib = inflate_with(input, 15, limit);
  if (zlib || zlib.error().kind == Kind::TooLarge) return zlib;
  log::debug("deflate 按 zlib 解压失败（{}），回退 raw deflate", zlib.error());
  // Starts again from the first byte of the input; nothing decoded by the zlib attempt is kept.
  return inflate_with(input, -15, limit);
}

/// One coding, undone piece by piece.
class Layer {
 public:
  // Layers are owned through base pointers, so the destructor must be virtual for the decoder
  // states to be released.
  virtual ~Layer() = default;
  virtual Result<void, ContentDecodeError> feed(std::string_view piece, std::string& out) = 0;
  // Reports only whether the coding reached its proper end. It yields no output, so `feed` has to
  // hand out everything it can decode from a piece.
  virtual Result<void, ContentDecodeError> finish() = 0;
};

/// gzip (members one after another included), zlib, or raw deflate; for "deflate" the framing is told by
/// its first two bytes.
class InflateLayer final : public Layer {
 public:
  // No `window_bits` means "deflate", whose framing is settled in `feed`; gzip passes 15 + 16 and
  // starts with its first piece.
  InflateLayer(std::optional<int> window_bits, std::size_t limit)
      : window_bits_(window_bits), limit_(limit) {}
  ~InflateLayer() override {
    // Only an initialised stream may be ended; a layer that was never fed, or still waits for its
    // second byte, has none.
    if (started_) inflateEnd(&stream_);
  }

  Result<void, ContentDecodeError> feed(std::string_view piece, std::string& out) override {
    if (!started_) {
      head_.append(piece);
      // A first piece may be a single byte, too little to tell the framing, so it is held in
      // `head_` until another arrives.
      if (!window_bits_ && head_.size() < 2) return {};
      if (!window_bits_) {
        const auto first = static_cast<unsigned char>(head_[0]);
        const auto second = static_cast<unsigned char>(head_[1]);
        // A zlib header has 8 in the low four bits of its first byte, and its two bytes read as a
        // big-endian number divide by 31. 0x78 0x9C is 30876, which is 996 * 31, so it is zlib;
        // 0x4B 0x4C has 0xB in the low bits, so it is taken as raw deflate.
        window_bits_ = (first & 0x0F) == 8 && ((first << 8) | second) % 31 == 0 ? 15 : -15;
      }
      if (inflateInit2(&stream_, *window_bits_) != Z_OK) return fail(corrupt("cannot start the inflater"));
      started_ = true;
      // Holds the saved bytes together with the current piece. It must live through the call,
      // since the stream's input pointer refers into it.
      const std::string head = std::move(head_);
      return inflate_piece(head, out);
    }
    return inflate_piece(piece, out);
  }

  Result<void, ContentDecodeError> finish() override {
    // A layer that was given nothing passes, so an empty body is no error. A lone "deflate" byte
    // still held in `head_`, or a stream begun but not ended, fails.
    if (ended_ || (!started_ && head_.empty())) return {};
    return fail(corrupt("unexpected end of file"));
  }

 private:
  // Decodes one piece completely and appends the result. The input pointer is set anew on each
  // call, so nothing may return successfully while bytes that still matter are unread. The limit
  // counts from `start` and so applies to this piece, not to the body as a whole.
  Result<void, ContentDecodeError> inflate_piece(std::string_view piece, std::string& out) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    stream_.avail_in = static_cast<uInt>(piece.size());
    const std::size_t start = out.size();
    bool more_output = false;
    for (;;) {
      if (ended_) {
        // Another gzip member may follow; anything after the end of a zlib or raw stream is left.
        if (stream_.avail_in == 0 || *window_bits_ != 15 + 16) return {};
        // Keeps the input position but clears the decoding state, so that the next member's header
        // is read. Clearing `ended_` with it makes `finish` fail if that member is cut short.
        inflateReset(&stream_);
        ended_ = false;
      }
      // With the input used up, one more call is worthwhile only if the last one filled its whole
      // step, because zlib may then still hold output.
      if (stream_.avail_in == 0 && !more_output) return {};
      const std::size_t before = out.size();
      out.resize(before + kStep);
      stream_.next_out = reinterpret_cast<Bytef*>(out.data() + before);
      stream_.avail_out = kStep;
      const int status = inflate(&stream_, Z_NO_FLUSH);
      out.resize(before + kStep - stream_.avail_out);
      if (out.size() - start > limit_) return fail(too_large(limit_));
      // Exactly 65536 bytes written leaves no room and asks for another round; if nothing was
      // pending, that round ends in the harmless buffer error below.
      more_output = stream_.avail_out == 0;
      if (status == Z_STREAM_END) {
        // The top of the loop decides what follows: it returns when no input is left or the
        // framing is not gzip, and otherwise starts the next member.
        ended_ = true;
      } else if (status == Z_BUF_ERROR) {
        return {};  // nothing more can be done until more comes
      } else if (status != Z_OK) {
        return fail(corrupt(stream_.msg ? stream_.msg : "corrupt deflate stream"));
      }
    }
  }

  std::optional<int> window_bits_;
  std::size_t limit_;
  z_stream stream_{};
  bool started_ = false;
  bool ended_ = false;
  std::string head_;
};

class BrotliLayer final : public Layer {
 public:
  // A constructor cannot return a `Result`, so a failed creation leaves a null state that `feed`
  // reports.
  explicit BrotliLayer(std::size_t limit)
      : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)), limit_(limit) {}
  ~BrotliLayer() override {
    if (state_) BrotliDecoderDestroyInstance(state_);
  }

  Result<void, ContentDecodeError> feed(std::string_view piece, std::string& out) override {
    if (!state_) return fail(corrupt("cannot start the brotli decoder"));
    auto next_in = reinterpret_cast<const std::uint8_t*>(piece.data());
    std::size_t available_in = piece.size();
    // The limit applies to what this one piece adds, so a long stream may pass it in total.
    const std::size_t start = out.size();
    for (;;) {
      const std::size_t before = out.size();
      out.resize(before + kStep);
      auto next_out = reinterpret_cast<std::uint8_t*>(out.data() + before);
      std::size_t available_out = kStep;
      result_ =
          BrotliDecoderDecompressStream(state_, &available_in, &next_in, &available_out, &next_out, nullptr);
      out.resize(before + kStep - available_out);
      if (out.size() - start > limit_) return fail(too_large(limit_));
      if (result_ == BROTLI_DECODER_RESULT_ERROR)
        return fail(
            corrupt(fmt::format("brotli: {}", BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_)))));
      // Loops only while decoded data is waiting. When the decoder asks for more input it has
      // taken in the whole piece, so no bytes need saving for the next call.
      if (result_ != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return {};
    }
  }

  Result<void, ContentDecodeError> finish() override {
    if (result_ == BROTLI_DECODER_RESULT_SUCCESS) return {};
    return fail(corrupt("unexpected end of brotli stream"));
  }

 private:
  BrotliDecoderState* state_;
  std::size_t limit_;
  // The outcome of the latest call, which `finish` reads. Starting at "needs more input" makes a
  // stream that was never fed count as incomplete.
  BrotliDecoderResult result_ = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
};

class ZstdLayer final : public Layer {
 public:
  explicit ZstdLayer(std::size_t limit) : stream_(ZSTD_createDStream()), limit_(limit) {}
  ~ZstdLayer() override {
    // The stream is null when its creation failed in the constructor; `feed` reports that case.
    if (stream_) ZSTD_freeDStream(stream_);
  }

  Result<void, ContentDecodeError> feed(std::string_view piece, std::string& out) override {
    if (!stream_) return fail(corrupt("cannot start the zstd decoder"));
    // Covers this piece only; the decoder keeps inside itself whatever it needs of a frame that
    // spans pieces.
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    const std::size_t start = out.size();
    for (;;) {
      const std::size_t before = out.size();
      out.resize(before + kStep);
      ZSTD_outBuffer buffer{out.data() + before, kStep, 0};
      const std::size_t hint = ZSTD_decompressStream(stream_, &buffer, &in);
      out.resize(before + buffer.pos);
      if (ZSTD_isError(hint)) return fail(corrupt(fmt::format("zstd: {}", ZSTD_getErrorName(hint))));
      if (out.size() - start > limit_) return fail(too_large(limit_));
      frame_open_ = hint != 0;
      // Done with the piece once it is all taken in and the output has room to spare.
      if (in.pos == in.size && buffer.pos < kStep) return {};
    }
  }

  Result<void, ContentDecodeError> finish() override {
    if (!frame_open_) return {};
    return fail(corrupt("unexpected end of zstd stream"));
  }

 private:
  ZSTD_DStream* stream_;
  std::size_t limit_;
  bool frame_open_ = false;
};

/// The codings of a list, the last undone first.
class LayeredDecoder final : public ContentDecoder {
 public:
  explicit LayeredDecoder(std::vector<std::unique_ptr<Layer>> layers) : layers_(std::move(layers)) {}

  Result<void, ContentDecodeError> feed(std::string_view piece, std::string& out) override {
    return pass(0, piece, out, false);
  }

  Result<void, ContentDecodeError> finish(std::string& out) override { return pass(0, {}, out, true); }

 private:
  /// Through layer `at` and those after it; at the end, each layer is finished once what came before it
  /// has gone through.
  Result<void, ContentDecodeError> pass(std::size_t at, std::string_view piece, std::string& out, bool end) {
    // Past the last layer the bytes are plain, and only here does the caller's `out` grow.
    if (at == layers_.size()) {
      out.append(piece);
      return {};
    }
    std::string decoded;
    if (!piece.empty()) TRY(layers_[at]->feed(piece, decoded));
    // Reached with an empty piece from `LayeredDecoder::finish`, so no layer is fed then: each is
    // checked in turn and `out` stays as it was.
    if (end) TRY(layers_[at]->finish());
    // A layer may take in a piece without producing anything yet, and the later ones then have
    // nothing to do. At the end the walk goes on regardless, or those layers would never be
    // checked.
    if (decoded.empty() && !end) return {};
    return pass(at + 1, decoded, out, end);
  }

  std::vector<std::unique_ptr<Layer>> layers_;
};

/// A body read through a decoder. Empty pieces are not handed out: the next one with text is waited for.
class DecodingBody final : public BodyReader {
 public:
  DecodingBody(std::unique_ptr<BodyReader> coded, std::unique_ptr<ContentDecoder> decoder, std::string list)
      : coded_(std::move(coded)), decoder_(std::move(decoder)), list_(std::move(list)) {}

  Task<Result<std::optional<std::string>, HttpError>> next() override {
    // A decoding failure is final: the decoder stopped midway, so later calls repeat the same
    // error instead of feeding it more.
    if (failure_) co_return fail(*failure_);
    if (ended_) co_return std::optional<std::string>();
    for (;;) {
      auto piece = co_await coded_->next();
      if (!piece) co_return fail(std::move(piece).error());
      std::string out;
      // A missing piece marks the end of the coded body, and that is when truncation shows.
      auto decoded = *piece ? decoder_->feed(**piece, out) : decoder_->finish(out);
      if (!decoded) {
        failure_ = HttpError{
            decoded.error().kind == Kind::TooLarge ? HttpError::Kind::TooLarge : HttpError::Kind::Protocol,
            fmt::format("上游响应解压失败 ({}): {}", list_, decoded.error())};
        // Whatever this piece had put into `out` before the failure is dropped with it.
        co_return fail(*failure_);
      }
      if (!*piece) ended_ = true;
      if (!out.empty()) co_return std::optional<std::string>(std::move(out));
      if (ended_) co_return std::optional<std::string>();
    }
  }

 private:
  std::unique_ptr<BodyReader> coded_;
  std::unique_ptr<ContentDecoder> decoder_;
  std::string list_;
  std::optional<HttpError> failure_;
  bool ended_ = false;
};

}  // namespace

Result<std::unique_ptr<ContentDecoder>, ContentDecodeError> ContentDecoder::for_codings(std::string_view list,
                                                                                        std::size_t limit) {
  const std::vector<std::string_view> tokens = tokens_of(list);
  if (tokens.empty()) return std::unique_ptr<ContentDecoder>();
  // Comes before the support check, so five unknown codings fail, while one to four are answered
  // with a null decoder.
  if (tokens.size() > kMaxContentCodings) {
    return fail(corrupt(
        fmt::format("content-encoding stacks {} codings, more than {}", tokens.size(), kMaxContentCodings)));
  }
  if (!std::ranges::all_of(tokens, is_supported_content_coding)) return std::unique_ptr<ContentDecoder>();
  std::vector<std::unique_ptr<Layer>> layers;
  // Built back to front: for "gzip, br" the brotli layer comes first and feeds the gzip one.
  for (auto token = tokens.rbegin(); token != tokens.rend(); ++token) {
    if (*token == "gzip" || *token == "x-gzip") {
      layers.push_back(std::make_unique<InflateLayer>(15 + 16, limit));
    } else if (*token == "br") {
      layers.push_back(std::make_unique<BrotliLayer>(limit));
    } else if (*token == "zstd" || *token == "zst") {
      layers.push_back(std::make_unique<ZstdLayer>(limit));
    } else {
      layers.push_back(std::make_unique<InflateLayer>(std::nullopt, limit));
    }
  }
  return std::unique_ptr<ContentDecoder>(std::make_unique<LayeredDecoder>(std::move(layers)));
}

Result<bool, ContentDecodeError> decode_body_as_it_comes(HttpHeaders& headers,
                                                         std::unique_ptr<BodyReader>& body,
                                                         std::size_t limit) {
  const auto list = content_encoding_of_headers(headers);
  if (!list) return false;
  // An error returns from here before anything is changed, so the caller still has its headers and
  // body.
  auto decoder = TRY(ContentDecoder::for_codings(*list, limit));
  // The list is known to name at least one coding, so a null decoder can only mean an unsupported
  // one; body and headers stay as they came.
  if (!decoder) {
    log::warn("不支持的 content-encoding: {}，跳过解压", *list);
    return false;
  }
  body = std::make_unique<DecodingBody>(std::move(body), std::move(decoder), *list);
  // Both headers describe the coded bytes: the length would no longer match what the reader gets,
  // and the coding would invite a second decoding.
  std::erase_if(headers, [](const HttpHeader& header) {
    return is_one_of(ascii_lower(header.name), {"content-encoding", "content-length"});
  });
  return true;
}

std::optional<std::string> content_encoding_of_headers(const HttpHeaders& headers) {
  std::vector<std::string_view> values;
  for (const std::string_view value : header_values(headers, "content-encoding")) {
    const bool visible =
        std::ranges::all_of(value, [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
    if (visible && !trim(value).empty()) values.push_back(trim(value));
  }
  // Two headers "GZIP" and "br" become "gzip, br", keeping their order. Lower-casing comes before
  // `tokens_of`, which would otherwise count "Identity" as a coding.
  std::string list = ascii_lower(join(values, ", "));
  if (tokens_of(list).empty()) return std::nullopt;
  return list;
}

// Must agree with the branches of `decode_one` and `for_codings`, where a name added only here
// would be decoded as deflate.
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
    // `input` may still view the old `decoded`, which is fine because `decode_one` returns a
    // separate string before the assignment replaces it. The limit applies to each step on its
    // own, intermediate results included.
    decoded = TRY(decode_one(*token, input, limit));
    input = decoded;
  }
  return decoded;
}

}  // namespace quilvane::net
