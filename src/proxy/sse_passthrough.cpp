#include "proxy/sse_passthrough.h"

#include <atomic>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/log.h"
#include "base/text.h"
#include "convert/sse.h"
#include "proxy/upstream/attempt.h"
#include "proxy/upstream/response_checks.h"

namespace quilvane::proxy {
namespace {

namespace asio = boost::asio;
using Item = Result<std::optional<std::string>, net::HttpError>;

class TimedPassthrough final : public net::BodyReader {
 public:
  TimedPassthrough(std::unique_ptr<net::BodyReader> inner, std::string tag,
                   std::shared_ptr<StreamUsageCollector> collector, PassthroughLimits limits,
                   std::function<void()> cancel, ActiveConnectionGuard keep_alive)
      : inner_(std::move(inner)),
        tag_(std::move(tag)),
        collector_(std::move(collector)),
        limits_(limits),
        cancel_(std::move(cancel)),
        keep_alive_(std::move(keep_alive)),
        parse_events_(collector_ != nullptr || log::enabled(log::Level::Debug)) {
    if (limits_.start_of) start_.emplace(false, std::nullopt, limits_.start_of);
  }

  // A client that leaves still has its usage recorded from the events seen so far.
  ~TimedPassthrough() override { finish(); }

  Task<Item> next() override {
    for (;;) {
      if (ended_) co_return std::move(*ended_);
      const auto limit = awaiting_first_chunk_ ? limits_.first_byte : limits_.idle;
      std::chrono::milliseconds wait = limit;
      // Until the answer has begun, the idle limit runs from the start of the body, not from each chunk.
      const bool start_due = start_ && !awaiting_first_chunk_ && limits_.idle.count() > 0;
      if (start_due)
        wait = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                            started_at_ + limits_.idle - std::chrono::steady_clock::now()),
                        std::chrono::milliseconds(1));
      bool timed_out = false;
      Item item = co_await next_within(wait, timed_out);
      if (timed_out) {
        std::string what = awaiting_first_chunk_ ? "流式响应首字节超时" : "流式响应静默期超时";
        Told judged = awaiting_first_chunk_ ? Told::ProxyNoFirstByte : Told::ProxyStreamQuiet;
        if (start_due) {
          what = fmt::format("the stream sent no output within {}s of its head, only {}", limit.count(),
                             start_->what_came());
          judged = Told::ProxyNoOutput;
        }
        log::error("[{}] {} ({}秒)", tag_, what, limit.count());
        co_return end(fail(net::HttpError{net::HttpError::Kind::Timeout, what,
                                          failure_told(judged, {std::to_string(limit.count())})}));
      }
      if (!item) {
        log::error("[{}] 流错误: {}", tag_, item.error());
        co_return end(std::move(item));
      }
      if (!*item) {
        // One JSON answer held whole is judged at its end: an answer goes on as it came.
        if (start_ && start_->is_document()) {
          if (auto failed = start_failure(start_->end())) co_return end(std::move(*failed));
          begun();
          ended_ = Item(std::optional<std::string>());
          co_return std::optional<std::string>(std::exchange(held_, {}));
        }
        co_return end(std::move(item));
      }
      if (awaiting_first_chunk_) {
        log::debug("[{}] 已接收上游流式首包: bytes={}", tag_, (*item)->size());
        awaiting_first_chunk_ = false;
      }
      if (start_) {
        judged_ += (*item)->size();
        if (start_->is_document()) {
          start_->feed(**item);
          held_ += **item;
          if (judged_ < kStreamPrimingLimit) continue;
          begun();
          item = Item(std::optional<std::string>(std::exchange(held_, {})));
        } else {
          const StartVerdict verdict = start_->feed(**item);
          if (auto failed = start_failure(verdict)) co_return end(std::move(*failed));
          // Once the answer begins, or after as much as the attempt's own check would read, it is relayed
          // without a look; one JSON answer is held until it is judged.
          if (start_->is_document() && judged_ < kStreamPrimingLimit) {
            held_ = std::move(**item);
            continue;
          }
          if (verdict.kind != StartVerdict::Kind::Pending || start_->is_document() ||
              judged_ >= kStreamPrimingLimit)
            begun();
        }
      }
      if (parse_events_) {
        append_sse_chunk(buffer_, tail_, **item);
        while (auto event = take_next_sse_event(buffer_)) handle_event(*event);
        if (buffer_.size() > kMaxSseBlock) {
          // An event without end is not watched further; the relay itself bounds it.
          std::string().swap(buffer_);
          parse_events_ = false;
        }
      }
      co_return item;
    }
  }

 private:
  /// A start that showed itself no answer ends the body in its words; its bytes are not the client's.
  std::optional<Item> start_failure(const StartVerdict& verdict) {
    if (verdict.kind != StartVerdict::Kind::Failed) return std::nullopt;
    const std::string words = verdict.error ? verdict.error->message : std::string("not an answer");
    log::error("[{}] {}", tag_, words);
    held_.clear();
    return Item(fail(net::HttpError{net::HttpError::Kind::Protocol, words}));
  }

  /// The answer began: the rest is relayed without a look.
  void begun() {
    start_.reset();
    if (limits_.start_open) *limits_.start_open = false;
  }

  /// The inner read, cancelled once `limit` has passed (measured from now).
  Task<Item> next_within(std::chrono::milliseconds limit, bool& timed_out) {
    if (limit.count() == 0) co_return co_await inner_->next();
    struct Watch {
      std::atomic<bool> read = false;  ///< the read came back: a timer that expired meanwhile cancels nothing
      std::atomic<bool> fired = false;  ///< the limit passed first and cancelled the read
    };
    auto timer = std::make_shared<asio::steady_timer>(io_context());
    auto watch = std::make_shared<Watch>();
    timer->expires_after(limit);
    // A timer that expired as the read came back runs after `cancel`: it must not cancel the next read.
    timer->async_wait([watch, cancel = cancel_](boost::system::error_code error) {
      if (error || watch->read) return;
      watch->fired = true;
      if (cancel) cancel();
    });
    Item item = co_await inner_->next();
    watch->read = true;
    timer->cancel();
    timed_out = watch->fired;
    co_return item;
  }

  void handle_event(std::string_view block) {
    if (is_blank(block)) return;
    for (auto line : split(block, "\n")) {
      if (line.ends_with('\r')) line.remove_suffix(1);
      const auto payload = strip_sse_field_prefix(line, "data");
      if (!payload) continue;
      if (trim(*payload) == "[DONE]") {
        log::debug("[{}] <<< SSE: [DONE]", tag_);
        continue;
      }
      bool collected = false;
      if (collector_ && collector_->wants(*payload)) {
        if (auto value = parse_event_json(*payload)) {
          collector_->record_event(std::move(*value));
          collected = true;
        }
      }
      if (log::enabled(log::Level::Trace))
        log::trace("[{}] <<< SSE data: bytes={}, usage_collected={} (content omitted)", tag_, payload->size(),
                   collected);
    }
  }

  Item end(Item last) {
    finish();
    ended_ = last;
    keep_alive_.release();
    return last;
  }

  void finish() {
    if (auto collector = std::move(collector_)) collector->finish();
  }

  std::unique_ptr<net::BodyReader> inner_;
  const std::string tag_;
  std::shared_ptr<StreamUsageCollector> collector_;
  const PassthroughLimits limits_;
  const std::function<void()> cancel_;
  ActiveConnectionGuard keep_alive_;
  bool parse_events_;
  bool awaiting_first_chunk_ = true;
  /// The start still being judged, and how much of it was read.
  std::optional<StreamStartCheck> start_;
  std::size_t judged_ = 0;
  /// One JSON answer in place of the events, held until it is judged.
  std::string held_;
  const std::chrono::steady_clock::time_point started_at_ = std::chrono::steady_clock::now();
  std::string buffer_;
  std::string tail_;
  std::optional<Item> ended_;
};

}  // namespace

std::unique_ptr<net::BodyReader> timed_sse_passthrough(std::unique_ptr<net::BodyReader> inner,
                                                       std::string tag,
                                                       std::shared_ptr<StreamUsageCollector> collector,
                                                       PassthroughLimits limits, std::function<void()> cancel,
                                                       ActiveConnectionGuard keep_alive) {
  return std::make_unique<TimedPassthrough>(std::move(inner), std::move(tag), std::move(collector), limits,
                                            std::move(cancel), std::move(keep_alive));
}

}  // namespace quilvane::proxy
