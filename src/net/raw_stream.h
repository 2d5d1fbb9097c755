// A connection of the raw client, whatever its layering: TCP, TLS over TCP, or TLS over TLS over TCP.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <sys/uio.h>

#include "base/async.h"
#include "net/socket_read.h"

namespace quilvane::net::raw {

/// The most a connection reads at once.
inline constexpr std::size_t kReadSize = 16 * 1024;

/// Writes every piece, as many to one system call as it takes (the socket's buffers allowing), waiting while
/// the socket is full. The pieces are sent as they are given (none may be empty) and left as they were.
Task<boost::system::error_code> write_gathered(boost::asio::ip::tcp::socket& socket,
                                               std::span<const iovec> bytes);

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual Task<std::pair<boost::system::error_code, std::size_t>> read_some(
      boost::asio::mutable_buffer buffer) = 0;
  /// Appends what has arrived to `input`, at most `most` bytes, waiting while nothing has.
  virtual Task<std::pair<boost::system::error_code, std::size_t>> read_onto(std::string& input,
                                                                            std::size_t most) = 0;
  /// Writes the pieces in order; none may be empty.
  virtual Task<boost::system::error_code> write_all(std::span<const iovec> bytes) = 0;
  virtual void close() = 0;
  /// The TCP socket underneath every layer.
  virtual int native_socket() = 0;
};

template <class Stream>
class StreamOf final : public ByteStream {
 public:
  using error_code = boost::system::error_code;

  template <class... Args>
  explicit StreamOf(Args&&... args) : stream(std::forward<Args>(args)...) {}

  Task<std::pair<error_code, std::size_t>> read_some(boost::asio::mutable_buffer buffer) override {
    co_return co_await await_callback<std::pair<error_code, std::size_t>>(
        [&](auto done) { stream.async_read_some(buffer, done); });
  }

  Task<std::pair<error_code, std::size_t>> read_onto(std::string& input, std::size_t most) override {
    if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>) {
      // An upstream that streams slowly holds no read buffer while it is silent.
      co_return co_await read_what_came(stream, input, most, readable_);
    } else {
      // Bytes may wait inside TLS with nothing on the socket: the record layer is read into a buffer.
      if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kReadSize);
      const auto [error, read] =
          co_await read_some(boost::asio::buffer(buffer_.get(), std::min(most, kReadSize)));
      input.append(buffer_.get(), read);
      co_return std::pair{error, read};
    }
  }

  Task<error_code> write_all(std::span<const iovec> bytes) override {
    if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>) {
      co_return co_await write_gathered(stream, bytes);
    } else {
      // TLS makes a record of each buffer it is given: many pieces go as one.
      std::string joined;
      std::array<boost::asio::const_buffer, 2> few;
      std::span<const boost::asio::const_buffer> sent;
      if (bytes.size() > few.size()) {
        for (const iovec& piece : bytes)
          joined.append(static_cast<const char*>(piece.iov_base), piece.iov_len);
        few[0] = boost::asio::buffer(joined);
        sent = std::span(few).first(1);
      } else {
        for (std::size_t i = 0; i < bytes.size(); ++i) few[i] = {bytes[i].iov_base, bytes[i].iov_len};
        sent = std::span(few).first(bytes.size());
      }
      const auto [error, written] = co_await await_callback<std::pair<error_code, std::size_t>>(
          [&](auto done) { boost::asio::async_write(stream, sent, done); });
      (void)written;
      co_return error;
    }
  }

  void close() override {
    error_code ignored;
    stream.lowest_layer().close(ignored);
  }

  int native_socket() override { return stream.lowest_layer().native_handle(); }

  Stream stream;

 private:
  std::unique_ptr<char[]> buffer_;
  /// A plain socket with bytes to read without a wait.
  bool readable_ = false;
};

}  // namespace quilvane::net::raw
