/*
 * Compares two ways of converting a Claude request body, one reading from an index and one from a
 * parsed tree, and then pins single rules with literal expected values. The comparisons send each
 * body through converted_texts, which hands back both texts, for three upstream formats. The other
 * tests call the format choice, the Copilot check, the dispatch with its cache key, the DeepSeek
 * fix-up and the credential helpers directly. Most providers come from provider_with, which takes
 * settings as JSON text and an optional callback that edits the meta.
 */
#include "convert/claude_request.h"

#include "convert/request_from_index.h"
#include "support/expect.h"

namespace quilvane::test {
namespace {

// The id is fixed at p1 because the shadow turn recorded further down is filed with that same id.
// Without a callback the meta stays absent, which is a different case from a meta that is present
// with nothing set in it.
Provider provider_with(std::string_view settings, std::function<void(ProviderMeta&)> meta = {}) {
  Provider provider;
  provider.id = "p1";
  provider.settings_config = json(settings);
  if (meta) {
    // The meta is optional, so it must be created before the callback can be given a reference to
    // it.
    provider.meta.emplace();
    meta(*provider.meta);
  }
  return provider;
}

// Comparing ids instead of enum values lets a failed check print a readable format name.
std::string_view format_id_of(const Provider& provider) {
  return api_format_id(claude_provider_api_format(provider));
}

// The body written from the index is the tree's converter's, byte for byte, in each format it writes and for
// each kind of provider, over every shape a member takes: strings with escapes the writer makes anew, private
// and repeated keys, each kind of block, the members read alone (media, thinking, tools, the tool choice, the
// effort), those that are not what they should be, and the requests the converter refuses.
TEST(ClaudeRequest, TheIndexWritesWhatTheTreeConverterWrites) {
  const std::vector<std::string> bodies = {
      R"({"model":"claude-x","max_tokens":1.0e3,"temperature":0.70,"top_p":1,"stream":true,"_private":1,
          "metadata":{"user_id":"u"},"stop_sequences":["\u0041",{"_k":1}],
          "system":"x-anthropic-billing-header: a=1\n\nBe \/ brief",
          "messages":[{"role":"user","content":"a\/b \u00e9 \ud83d\ude00"},{"role":"assistant","content":"ok","_m":2}]})",
      R"({"model":"o3","max_tokens":5,"thinking":{"type":"enabled","budget_tokens":5000},"stream":false,
          "system":[{"type":"text","text":"one"},{"type":"text","text":"x-anthropic-billing-header: b"},7,{"text":"two"}],
          "messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b\u0009"},
            {"type":"text","text":5},{"text":"untyped"},"bare",{"type":"unknown"}]}]})",
      R"({"model":"gpt-5","output_config":{"effort":"max"},"messages":[{"role":"assistant","content":[
            {"type":"thinking","thinking":"one","signature":"s"},{"type":"thinking","thinking":""},
            {"type":"redacted_thinking","data":"x"},{"type":"text","text":"calling"},
            {"type":"tool_use","id":"c1","name":"f","input":{"b":1,"_kept":[2.50,{"_deep":true}],"a":[2],"a":3}},
            {"type":"tool_use","id":7,"name":null},{"type":"tool_use","id":"c3","name":"g","input":"text"}]}]})",
      R"({"model":"deepseek-chat","messages":[{"role":"assistant","content":[
            {"type":"tool_use","id":"c","name":"f","input":null}]},
          {"role":"user","content":[{"type":"tool_result","tool_use_id":"c","content":"plain \"text\""},
            {"type":"tool_result","tool_use_id":"d"},{"type":"tool_result","tool_use_id":"e","content":12},
            {"type":"tool_result","tool_use_id":"f","content":null},{"type":"text","text":"after"}]}]})",
      R"({"model":"m","messages":[{"role":"user","content":[
            {"type":"tool_result","tool_use_id":"a","content":[{"type":"text","text":"ok","_x":1}]},
            {"type":"tool_result","tool_use_id":"b","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"QQ"}}]},
            {"type":"tool_result","tool_use_id":"j","content":" {\"type\":\"image\",\"source\":{\"type\":\"base64\",\"media_type\":\"image/png\",\"data\":\"QQ\"}}"},
            {"type":"tool_result","tool_use_id":"o","content":{"type":"text","text":"obj"}},
            {"type":"text","text":"next"},{"type":"image","source":{"type":"base64","media_type":"image/gif","data":"R0"}}]}]})",
      R"({"messages":[{"content":"no role"},{"role":5,"content":null},{"role":"user"},{"role":"user","content":3},
          {"role":"user","content":{"_a":1,"b":2}},"bare",[],{"role":"user","content":[]}],"model":7})",
      R"({"model":"m","messages":{"role":"user"},"system":{"text":"object"},"stream":"true",
          "tool_choice":{"type":"tool","name":"f"},"tools":[{"name":"t","input_schema":{"properties":{"_p":{"type":"string","format":"uri"}}}},
            {"type":"BatchTool","name":"b"},{"name":"u","description":"d","input_schema":{"type":"object"},"_private":1}]})",
      R"({"model":"m","tool_choice":"any","tools":[{"type":"BatchTool"}],"messages":[]})",
      R"({"model":"m","tool_choice":{"type":"custom","x":{"_y":1}},"tools":7})",
      R"({"model":"m","model":"grok-4.5","thinking":{"type":"adaptive"},"thinking":{"type":"enabled"}})",
      R"({"model":"gpt-5","include":["x"],"tool_choice":{"type":"tool","name":"web","disable_parallel_tool_use":true},
          "tools":[{"type":"web_search_20250305","name":"web","max_uses":2,"allowed_domains":["a.com"]},{"name":"f","input_schema":{"type":"object"}}],
          "messages":[{"role":"assistant","content":[{"type":"server_tool_use","id":"s1","name":"web","input":{"query":"q"}},
            {"type":"web_search_tool_result","tool_use_id":"s1","content":[{"type":"web_search_result","url":"https://a.com"}]},
            {"type":"text","text":"found"}]},
          {"role":"user","content":[{"type":"tool_result","tool_use_id":"t","is_error":true,"content":"bad"}]},
          {"role":"user","content":[
            {"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"JVBE"}},{"type":"text","text":"and"}]}]})",
      R"({"model":"m","tools":[{"type":"web_search_20260209","name":"web"}],"messages":[]})",
      R"({"model":"m","tools":[{"type":"web_search","name":"web","max_uses":3}],"messages":[{"role":"user","content":"q"}]})",
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"tool_use","id":"u","name":"f","input":{}},
          {"type":"text","text":"b"},{"type":"text","text":"c"}]}],"_top":{"x":1},"stream":true})",
      R"({"model":"gemini-3-pro","system":"sys","messages":[{"role":"system","content":"also"},
          {"role":"user","content":[{"type":"text","text":"q"},{"type":"image","source":{"type":"base64","media_type":"image/gif","data":"R0"}}]},
          {"role":"assistant","content":[{"type":"text","text":"calling"},{"type":"tool_use","id":"call_1","name":"Read","input":{"p":1}}]},
          {"role":"user","content":[{"type":"tool_result","tool_use_id":"call_1","content":[{"type":"text","text":"r"}]},
            {"type":"tool_result","tool_use_id":"call_1","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"QQ"}}]}]},
          {"role":"assistant","content":"done"},{"role":"user","content":[{"type":"text","text":"more"},{"type":"bogus"},4]}],
          "tool_choice":{"type":"auto"},"stop_sequences":["x"]})",
      R"({"model":"m","messages":[{"role":"user","content":"q"},{"role":"assistant","content":"plain"},{"role":"user","content":"again"}]})",
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"unknown","content":"x"}]}]})",
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"tool_use","id":"u","name":"f"}]}]})",
      R"({"model":"m","messages":[{"role":"user","content":null}]})",
      R"({"model":"m","messages":[{"role":"system","content":5}],"tool_choice":"any"})",
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"image","source":{"type":"url","url":"https://a"}}]}]})",
      R"({})",
      // Texts whose escapes are the writer's own, copied where they lie, beside ones it spells otherwise.
      R"({"model":"deepseek-chat","system":[{"type":"text","text":"line\none \"q\" \\ \u001f"},
            {"type":"text","text":"x-anthropic-billing-header: c\nrest \u00e9"},{"type":"text","text":""},
            {"type":"text","text":"\u0078-anthropic-billing-header: d\r\nafter"},{"type":"text","text":"tab\tend\/"}],
          "messages":[{"role":"\u0075ser","content":[{"type":"t\u0065xt","text":"a\nb"}]},
            {"role":"assistant","content":[{"type":"text","text":"c"},
              {"type":"tool_use","id":"c\"1\u0007","name":"f\/g","input":{"k":"\u00e9"}},{"type":"tool_use","id":"c2","name":"n\u00e9"}]},
            {"role":"\u0061ssistant","content":[{"type":"thinking","thinking":"th\nink \u00e9"},{"type":"tool_use","id":"x","name":"y","input":{}}]},
            {"role":"user","content":[{"type":"tool_result","tool_use_id":"c\"1\u0007","content":"r\n"},
              {"type":"tool_result","tool_use_id":"c\u0032","content":"s"}]},{"role":"user\n","content":"t"}]})",
      R"({"model":"m","system":"Be\n\"brief\"","messages":[{"role":"user","content":"q"}]})",
      R"({"model":"m","system":"x-anthropic-billing-header: a","messages":[]})",
      R"({"model":"m","system":"\u0042e \/ brief","messages":[]})",
      R"({"model":"m","system":[{"type":"text","text":""},{"type":"text","text":"x-anthropic-billing-header: a"}]})",
  };
  // Each provider opens another path: no meta at all, a DeepSeek address in mixed case with a
  // cache key, codex_oauth in fast mode, and xai_oauth. The cache key contains double quotes, so
  // it has to be escaped when it is written into the body.
  const std::vector<Provider> providers = {
      provider_with("{}"),
      provider_with(R"({"env":{"ANTHROPIC_BASE_URL":"https://api.DeepSeek.com"}})",
                    [](auto& m) { m.prompt_cache_key = "key-\"1\""; }),
      provider_with("{}",
                    [](auto& m) {
                      m.provider_type = "codex_oauth";
                      m.codex_fast_mode = true;
                    }),
      provider_with("{}", [](auto& m) { m.provider_type = "xai_oauth"; }),
  };
  // A session whose recorded Gemini turn stands for an assistant message, its call's signature going back.
  GeminiShadowStore shadow;
  // The first two arguments repeat the id from provider_with and the session "s" used in the loop,
  // and call_1 with Read repeats the tool call in the gemini-3-pro body. Change one side alone and
  // the recorded turn no longer corresponds to that request, so the comparison would still pass
  // without covering it.
  shadow.record_shadow_turn(
      "p1", "s",
      json(R"({"parts":[{"text":"recorded"},{"functionCall":{"id":"call_1","name":"Read","args":{}}}]})"),
      {{"call_1", "Read", JsonObject(), "sig"}});
  // Each body runs through 3 formats, 4 providers and 2 session states, so one more body adds 24
  // comparisons. All runs share the one shadow store.
  for (const std::string& body : bodies) {
    // Anthropic is not listed because a request in that format is handed on as it came, as the
    // dispatch test below shows.
    for (const ApiFormat format :
         {ApiFormat::OpenAiChat, ApiFormat::OpenAiResponses, ApiFormat::GeminiNative}) {
      for (const Provider& provider : providers) {
        // The type is written out in both entries so that the braced list has one element type.
        // The empty entry means no session, and the other names the session of the recorded turn.
        for (const std::optional<std::string_view> session :
             {std::optional<std::string_view>(), std::optional<std::string_view>("s")}) {
          // The provider appears in the trace by its settings alone. Three of the four have {} as
          // settings, so a failure there does not tell which of them was running.
          SCOPED_TRACE(fmt::format("{} to {} for {}{}", body, api_format_id(format),
                                   write_json(provider.settings_config), session ? " in a session" : ""));
          const auto texts = converted_texts(body, provider, format, session, &shadow);
          // ASSERT ends the whole test here, since the next line reads through texts. The EXPECT
          // after it lets the remaining runs go on, so one pass reports each mismatch.
          ASSERT_TRUE(texts);
          // The tree's text is the reference and there is no literal to compare with. A deliberate
          // change in the output therefore has to be made in both converters together.
          EXPECT_EQ(texts->from_index, texts->from_tree);
        }
      }
    }
  }
}

// A lone UTF-16 half, as a client writes one where it cuts a text inside a character, in each place a text
// is copied or read: the upstream text spells its escape anew wherever the tree's converter reads the text,
// so the index reads such a text too, where it would copy an escape spelled otherwise.
TEST(ClaudeRequest, TheIndexWritesWhatTheTreeConverterWritesOfLoneHalves) {
  const std::vector<std::string> bodies = {
      R"({"model":"deepseek-chat","system":[{"type":"text","text":"s \ud83d"},{"type":"text","text":"t \uDE00 \/"}],
          "messages":[{"role":"user","content":[{"type":"text","text":"cut \ud83d"}]},
            {"role":"assistant","content":[{"type":"thinking","thinking":"\uD83D"},{"type":"text","text":"a"},
              {"type":"tool_use","id":"i\uD83D","name":"n\uDE00\/","input":{"q":1}}]},
            {"role":"user","content":[{"type":"tool_result","tool_use_id":"i\uD83D","content":"r \ud83d"}]},
            {"role":"\u0061ssistant\uDE00","content":"\ud83d"}]})",
      R"({"model":"m","system":"\uD83D x","messages":[{"role":"user","content":"q"}]})",
  };
  // A default provider is enough, since here the spelling of the texts is varied and not the
  // provider.
  Provider plain;
  for (const std::string& body : bodies) {
    for (const ApiFormat format :
         {ApiFormat::OpenAiChat, ApiFormat::OpenAiResponses, ApiFormat::GeminiNative}) {
      SCOPED_TRACE(fmt::format("{} to {}", body, api_format_id(format)));
      // With no session and no store, no recorded turn can take the place of a message. The last
      // argument is set here, while the first test leaves it at its default.
      const auto texts = converted_texts(body, plain, format, std::nullopt, nullptr, true);
      ASSERT_TRUE(texts);
      EXPECT_EQ(texts->from_index, texts->from_tree);
    }
  }
}

// The checks walk down an order of precedence: the provider type, then the format in the meta,
// then api_format in the settings, then openrouter_compat_mode, and anthropic when nothing
// decides. The first case shows the top step, where codex_oauth gives openai_responses although
// the meta beside it declares openai_chat.
TEST(ClaudeRequest, ApiFormatOfAProvider) {
  EXPECT_EQ(format_id_of(provider_with("{}",
                                       [](auto& m) {
                                         m.provider_type = "codex_oauth";
                                         m.api_format = "openai_chat";
                                       })),
            "openai_responses");
  // The meta's declaration comes first, read as every reader reads it: letters compared without case.
  EXPECT_EQ(format_id_of(provider_with(R"({"api_format":"gemini_native"})",
                                       [](auto& m) { m.api_format = "OpenAI_Chat"; })),
            "openai_chat");
  // An unknown name in the meta still ends the search. The result is anthropic, and the
  // gemini_native in the settings is not consulted.
  EXPECT_EQ(format_id_of(
                provider_with(R"({"api_format":"gemini_native"})", [](auto& m) { m.api_format = "cohere"; })),
            "anthropic");
  // With no meta present, the settings decide.
  EXPECT_EQ(format_id_of(provider_with(R"({"api_format":"gemini_native"})")), "gemini_native");
  // Each flag is JSON text, so strings carry their own quotes. A string counts as true after
  // trimming and ignoring case, as " TRUE " does, but "yes" does not. The integers 2 and -1 count
  // as true, while 0.5 does not, so being other than zero is not enough.
  for (const auto& [flag, format] :
       std::vector<std::pair<std::string, std::string_view>>{{R"(" TRUE ")", "openai_chat"},
                                                             {"2", "openai_chat"},
                                                             {"-1", "openai_chat"},
                                                             {"0.5", "anthropic"},
                                                             {R"("yes")", "anthropic"},
                                                             {"false", "anthropic"}}) {
    // Doubled braces are how fmt writes a single one, so the flag 2 yields
    // {"openrouter_compat_mode":2}.
    EXPECT_EQ(format_id_of(provider_with(fmt::format(R"({{"openrouter_compat_mode":{}}})", flag))), format)
        << flag;
  }
  // Gemini requests have to be rewritten, while Anthropic ones are already in the shape the client
  // sent.
  EXPECT_TRUE(api_format_needs_transform(ApiFormat::GeminiNative));
  EXPECT_FALSE(api_format_needs_transform(ApiFormat::Anthropic));
}

// The decision rests on the host of the base URL, so the domain's text elsewhere in the address
// must not count.
TEST(ClaudeRequest, CopilotHost) {
  EXPECT_TRUE(is_claude_copilot_provider(
      provider_with(R"({"env":{"ANTHROPIC_BASE_URL":"https://api.githubcopilot.com"}})")));
  // A URL that merely mentions the Copilot domain gets no Copilot token.
  EXPECT_FALSE(is_claude_copilot_provider(
      provider_with(R"({"env":{"ANTHROPIC_BASE_URL":"https://evil.example/api.githubcopilot.com"}})")));
  // Here the host begins with the Copilot domain but ends in another one. The end of a host tells
  // whom it belongs to, so a match on the beginning would be wrong.
  EXPECT_FALSE(is_claude_copilot_provider(
      provider_with(R"({"env":{"ANTHROPIC_BASE_URL":"https://githubcopilot.com.evil.example"}})")));
}

// The cases fix which cache key wins for the Responses format. A key in the meta beats the session
// argument, a Copilot provider takes the session from the request's metadata, and otherwise the
// trimmed argument is used.
TEST(ClaudeRequest, DispatchesByFormatWithTheRightCacheKey) {
  // The user_id ends in _session_ with nothing behind it, so it offers no session of its own. The
  // Copilot case below expects s-9, which comes from session_id.
  const Json body = json(
      R"({"model":"gpt-5","metadata":{"user_id":"u_session_","session_id":"s-9"},"messages":[{"role":"user","content":"hi"}]})");
  // Folds a converted body and an error into one text, so a refusal shows up in the failed
  // comparison instead of being dereferenced.
  const auto as_text = [](ConvertResult<Json> result) {
    return result ? write_json(*result) : result.error().text();
  };
  // The Anthropic format gives the body back whole, metadata included.
  EXPECT_EQ(as_text(transform_claude_request(body, provider_with("{}"), ApiFormat::Anthropic)),
            write_json(body));
  // The chat format leaves the metadata out, and no cache key appears, since neither the meta nor
  // the caller supplies one.
  EXPECT_EQ(as_text(transform_claude_request(body, provider_with("{}"), ApiFormat::OpenAiChat)),
            R"({"model":"gpt-5","messages":[{"role":"user","content":"hi"}]})");
  // The argument is trimmed before use, so " sess " is written as "sess".
  EXPECT_NE(as_text(transform_claude_request(body, provider_with("{}"), ApiFormat::OpenAiResponses, " sess "))
                .find(R"("prompt_cache_key":"sess")"),
            std::string::npos);
  // The address sits at the top level of the settings this time, not under env, and is recognised
  // there as well.
  const Provider copilot = provider_with(R"({"base_url":"https://api.githubcopilot.com"})");
  EXPECT_NE(as_text(transform_claude_request(body, copilot, ApiFormat::OpenAiResponses, "ignored"))
                .find(R"("prompt_cache_key":"s-9")"),
            std::string::npos);
  // An empty key is still a key that was set. It is written as "" and "sess" does not replace it,
  // so code here must test for presence and not for emptiness.
  const Provider explicit_key = provider_with("{}", [](auto& m) { m.prompt_cache_key = ""; });
  EXPECT_NE(as_text(transform_claude_request(body, explicit_key, ApiFormat::OpenAiResponses, "sess"))
                .find(R"("prompt_cache_key":"")"),
            std::string::npos);
  const Provider xai = provider_with("{}", [](auto& m) { m.provider_type = "xai_oauth"; });
  // For xAI the client's include list is replaced, not extended: "a" is gone from the expected
  // text, which names the full array in order. The body has no model and no messages, and
  // conversion must cope with that.
  const Json with_include = json(R"({"include":["a"],"tools":[{"type":"web_search"}]})");
  EXPECT_NE(as_text(transform_claude_request(with_include, xai, ApiFormat::OpenAiResponses))
                .find(R"("include":["web_search_call.action.sources","reasoning.encrypted_content"])"),
            std::string::npos);
  // Gemini spells its own mode ANY in capitals and the search minds case, so only the request's
  // lowercase word can satisfy it.
  EXPECT_NE(as_text(transform_claude_request(json(R"({"tool_choice":"any"})"), provider_with("{}"),
                                             ApiFormat::GeminiNative))
                .find("any"),
            std::string::npos);
}

// Covers an in-place edit whose return value says whether anything changed. The effort is dropped
// when thinking is disabled, signatures are removed from thinking blocks, and an assistant message
// that calls a tool without any thinking gets a placeholder block.
TEST(ClaudeRequest, DeepSeekThinkingFixUps) {
  // The path and its doubled trailing slash must not keep the provider from being recognised.
  const Provider deepseek =
      provider_with(R"({"env":{"ANTHROPIC_BASE_URL":"https://api.deepseek.com/anthropic//"}})");
  // One message per case: a tool call without thinking, a tool call with signed thinking, and
  // redacted thinking with no tool call, which has to stay as it is.
  Json body = json(R"({"thinking":{"type":"disabled"},"output_config":{"effort":"high"},"messages":[
      {"role":"assistant","content":[{"type":"text","text":"x"},{"type":"tool_use","id":"a","name":"f"}]},
      {"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"},{"type":"tool_use","id":"b","name":"f"}]},
      {"role":"assistant","content":[{"type":"redacted_thinking","data":"d"}]}]})");
  // The edit applies to the Anthropic format only, so any other one returns false even for this
  // provider.
  EXPECT_FALSE(fix_thinking_for_deepseek_anthropic(body, deepseek, ApiFormat::OpenAiChat));
  EXPECT_TRUE(fix_thinking_for_deepseek_anthropic(body, deepseek, ApiFormat::Anthropic));
  // Comparing the written text makes order count: the placeholder must come before the text block.
  // output_config disappears entirely, since effort was its only member.
  EXPECT_EQ(
      write_json(body),
      R"({"thinking":{"type":"disabled"},"messages":[)"
      R"({"role":"assistant","content":[{"type":"thinking","thinking":"tool call"},{"type":"text","text":"x"},{"type":"tool_use","id":"a","name":"f"}]},)"
      R"({"role":"assistant","content":[{"type":"thinking","thinking":"t"},{"type":"tool_use","id":"b","name":"f"}]},)"
      R"({"role":"assistant","content":[{"type":"redacted_thinking","data":"d"}]}]})");
  // A second run finds nothing to do. The placeholder now counts as thinking, so repeated calls do
  // not pile up blocks.
  EXPECT_FALSE(fix_thinking_for_deepseek_anthropic(body, deepseek, ApiFormat::Anthropic));
}

TEST(ClaudeRequest, CredentialHelpers) {
  // A refresh token alone is enough. The access token is then an empty string, so a caller has to
  // check for that before using it.
  const auto refresh = parse_google_oauth_credentials(R"({"refresh_token":"r"})");
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->access_token, "");
  // A client id without either token is no credential.
  EXPECT_FALSE(parse_google_oauth_credentials(R"({"client_id":"c"})"));
  // Text that is not JSON is taken as a bare access token when, once trimmed, it starts with ya29.
  // and other prefixes are refused, as the next check shows.
  EXPECT_EQ(parse_google_oauth_credentials(" ya29. ")->access_token, "ya29.");
  EXPECT_FALSE(parse_google_oauth_credentials("sk-123"));
  // A line break would end the header line and let the rest be read as another one, so no value is
  // returned. A tab is permitted inside a header value and is kept.
  EXPECT_FALSE(auth_header_value("Bearer a\nb"));
  EXPECT_EQ(auth_header_value("Bearer\ta"), "Bearer\ta");
  // The scheme and the base64 marker are matched without regard to case, while the media type
  // keeps the letters it came with.
  const Json media = json(R"({"image_url":{"url":"DATA:IMAGE/JPEG;BASE64,QQ"}})");
  EXPECT_EQ(write_json(*data_url_image_to_inline_data(media)),
            R"({"inlineData":{"mimeType":"IMAGE/JPEG","data":"QQ"}})");
}

}  // namespace
}  // namespace quilvane::test
