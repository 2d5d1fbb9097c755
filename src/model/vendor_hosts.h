// The API hosts of the vendors whose endpoints some rules single out, in one place for the whole program.
// Each is the host that the vendor's own documentation gives for its API; a rule finds a URL by the host or
// any host below it. A vendor whose host is not publicly documented is left empty, which turns its rule off.
#pragma once

#include <array>
#include <string_view>

namespace quilvane::vendor_hosts {

inline constexpr std::string_view kDeepSeek = "api.deepseek.com";
inline constexpr std::string_view kXiaomiMimo = "api.xiaomimimo.com";
inline constexpr std::string_view kLongCat = "api.longcat.chat";
inline constexpr std::string_view kMiniMaxInternational = "api.minimax.io";
inline constexpr std::string_view kMiniMaxChina = "api.minimaxi.com";
inline constexpr std::string_view kZhipuBigModel = "open.bigmodel.cn";
inline constexpr std::string_view kZhipuInternational = "api.z.ai";

/// Upstreams that speak the Responses format but serve no web search tool to Codex.
inline constexpr std::array<std::string_view, 6> kNoCodexWebSearch = {
    kXiaomiMimo, kLongCat, kMiniMaxInternational, kMiniMaxChina, kZhipuBigModel, kZhipuInternational};

}  // namespace quilvane::vendor_hosts
