// Hermes' own web UI on the loopback address: where it listens, and whether it answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/result.h"
#include "model/app_type.h"

namespace quilvane {

/// The tool these belong to.
inline constexpr AppType kHermesApp = AppType::Hermes;
inline constexpr std::uint16_t kDefaultHermesWebPort = 9119;

/// `HERMES_WEB_PORT` read as it is now: a decimal port with blanks around and an optional "+", else 9119.
std::uint16_t hermes_web_port();
std::uint16_t parse_hermes_web_port(std::optional<std::string_view> text);
/// `http://127.0.0.1:<port>`.
std::string hermes_web_base(std::uint16_t port);
/// The address to open for `path`, relative to the base; the path is used as given.
std::string hermes_web_address(std::uint16_t port, std::optional<std::string_view> path);
/// Any HTTP answer to `/api/status` within 1.2 seconds means the web UI runs; otherwise it is told as not
/// running at its address.
Task<Result<>> probe_hermes_web(std::uint16_t port);

}  // namespace quilvane
