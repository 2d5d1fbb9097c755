// The opening of a raw client's connection: TCP, an HTTP(S) proxy's TLS and CONNECT tunnel, the upstream's
// TLS.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async.h"
#include "base/result.h"
#include "base/url.h"
#include "net/http.h"
#include "net/raw_stream.h"

namespace quilvane::net::raw {

/// What a stop or the time limit closes: the socket of the step in progress.
using AbortHook = std::function<void()>;

/// Opens the connection to `target`, directly or through `proxy_url`. While it opens, `abort` closes the
/// step in progress and `opened` holds the stream to the proxy once a tunnel is asked for, so that a stop
/// closes either.
Task<Result<std::unique_ptr<ByteStream>, HttpError>> open_connection(
    const Url& target, std::uint16_t port, const std::optional<std::string>& proxy_url, AbortHook& abort,
    std::unique_ptr<ByteStream>& opened);

}  // namespace quilvane::net::raw
