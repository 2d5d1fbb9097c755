// Whether a switch to a provider would leave its tool reaching anything: asked by the switch, which refuses
// one that would not, and by the tray, which does not offer it.
#pragma once

#include "model/app_type.h"
#include "model/provider.h"

namespace quilvane {

/// A switch to a provider whose format the tool's client does not speak and the proxy does not convert to
/// would leave the tool reaching nothing, taken over or not: it is refused, saying why.
Result<> check_format_reachable(AppType app, const Provider& provider);

/// A provider bound to a signed-in account whose service answers in a format the tool's client does not
/// speak and the proxy does not convert to (Gemini CLI's, bound to any of them) reaches nothing: it is
/// refused when saved and when switched to, saying why.
Result<> refuse_unreachable_account(AppType app, const Provider& provider);

/// A provider bound to a signed-in account is reached only while the proxy takes its tool over: written into
/// the tool's own files, the tool would send a key of its own to the account's address. A switch, an add
/// that makes it current and an edit that writes it, without the takeover, are refused, saying why.
Result<> refuse_account_without_takeover(AppType app, const Provider& provider);

}  // namespace quilvane
