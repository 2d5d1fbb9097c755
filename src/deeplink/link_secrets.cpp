#include "deeplink/link_secrets.h"

#include "base/encoding.h"
#include "base/text.h"
#include "formats/toml_document.h"
#include "providers/provider_rules.h"

namespace quilvane {

bool names_a_credential(std::string_view name) {
  if (names_a_secret(name)) return true;
  // Its words, as `apiKeyHelper`, `X-Auth`, `app_key` and `appkey` are written.
  const auto credential = [](std::string_view word) {
    return is_one_of(word, {"auth", "authorization", "pat", "pass", "password", "passwd", "passphrase",
                            "secret", "credential", "credentials", "cookie"}) ||
           word.ends_with("key") || word.ends_with("token") || word.ends_with("secret");
  };
  std::string word;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    const char c = i < name.size() ? name[i] : '-';
    const bool starts_word = c >= 'A' && c <= 'Z' && i > 0 &&
                             ((name[i - 1] >= 'a' && name[i - 1] <= 'z') || is_ascii_digit(name[i - 1]));
    if (!is_ascii_alphanumeric(c) || starts_word) {
      if (credential(word)) return true;
      word.clear();
    }
    if (is_ascii_alphanumeric(c)) word += ascii_lower(c);
  }
  return false;
}

namespace {

constexpr int kDeepest = 4;

/// The schemes a header's value names before its token: alone, they are no secret.
bool scheme_word(std::string_view word) {
  const std::string lower = ascii_lower(trim(word));
  return lower == "bearer" || lower == "basic" || lower == "token";
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool header_char(char c) { return is_ascii_alphanumeric(c) || c == '-' || c == '_'; }
bool name_char(char c) { return header_char(c) || c == '.' || c == '$'; }
/// Where an address written inside a text ends.
bool address_end(char c) {
  return blank(c) || c == '"' || c == '\'' || c == '`' || c == '<' || c == '>' || c == ')' || c == ']' ||
         c == '}' || c == ',' || c == '\\';
}

/// Whether a value reads as a key of its own whatever its place is named: a run of 16 letters and digits
/// with both in it, or of 32 of either, as keys, tokens and signatures are written (`fc-3f9a…`, `ghp_…`).
bool key_like(std::string_view value) {
  std::size_t run = 0;
  bool letters = false, digits = false;
  for (std::size_t i = 0; i <= value.size(); ++i) {
    const char c = i < value.size() ? value[i] : ' ';
    if (is_ascii_alphanumeric(c)) {
      ++run;
      (is_ascii_digit(c) ? digits : letters) = true;
      continue;
    }
    if (run >= 32 || (run >= 16 && letters && digits)) return true;
    run = 0;
    letters = digits = false;
  }
  return false;
}

/// Whether a command-line argument is a flag that the next argument (or its own `=` value) gives a secret
/// to: `--api-key`, `--token`, `-password`, `--key`, `--pat`, `--auth`.
bool secret_flag(std::string_view argument) {
  if (!argument.starts_with('-')) return false;
  while (argument.starts_with('-')) argument.remove_prefix(1);
  return !argument.empty() && names_a_credential(argument);
}

bool is_flag(std::string_view argument) {
  return argument.size() > 1 && argument.starts_with('-') && !is_ascii_digit(argument[1]);
}

std::string_view unquoted(std::string_view text) {
  text = trim(text);
  while (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front())
    text = text.substr(1, text.size() - 2);
  return text;
}

/// Whether the value is a placeholder a script or a template fills in, not a secret of its own.
bool placeholder(std::string_view value) { return value.starts_with("{{") || value.starts_with("${"); }

/// A members' object whose members are the parameters of a query (`query_params` of a Codex provider).
bool names_a_query(std::string_view name) {
  std::string folded;
  for (const char c : name) {
    if (c != '_' && c != '-') folded += ascii_lower(c);
  }
  return folded == "queryparams" || folded == "query";
}

}  // namespace

bool query_names_a_secret(std::string_view name) {
  const std::string decoded = percent_decode(name);
  const std::string lower = ascii_lower(decoded);
  return names_a_credential(decoded) || lower == "sig" || lower == "signature";
}

namespace {

/// Adds a secret value as written: the token of a `Bearer ...` or `Basic ...` text, or the whole.
void add_value(std::set<std::string>& values, std::string_view value) {
  value = unquoted(value);
  if (scheme_word(value)) return;
  for (const std::string_view scheme : {"bearer ", "basic ", "token "}) {
    if (value.size() > scheme.size() && ascii_lower(value.substr(0, scheme.size())) == scheme) {
      value = trim(value.substr(scheme.size()));
      break;
    }
  }
  if (value.empty() || placeholder(value)) return;
  values.emplace(value);
  if (const std::string decoded = percent_decode(value); decoded != value && !decoded.empty())
    values.insert(decoded);
}

/// A string literal's text with its escapes read: `\n` as a line break, `\"` as the quote.
std::string unescaped(std::string_view literal) {
  std::string text;
  for (std::size_t i = 0; i < literal.size(); ++i) {
    if (literal[i] != '\\' || i + 1 == literal.size()) {
      text += literal[i];
      continue;
    }
    const char next = literal[++i];
    text += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
  }
  return text;
}

}  // namespace

void LinkSecrets::address(std::string_view text) {
  for (std::size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
    std::size_t end = at + 3;
    while (end < text.size() && !address_end(text[end])) ++end;
    const std::string_view url = text.substr(at + 3, end - at - 3);
    const std::size_t path = url.find_first_of("/?#");
    const std::string_view authority = url.substr(0, path);
    if (const std::size_t user = authority.rfind('@'); user != std::string_view::npos) {
      const std::string_view info = authority.substr(0, user);
      const std::size_t colon = info.find(':');
      add_value(values, colon == std::string_view::npos ? info : info.substr(colon + 1));
    }
    if (path == std::string_view::npos) continue;
    // A key in the path (`/fc-…/v2/mcp`), in the query, or in the fragment (`#access_token=…`, `#key=…`).
    const std::size_t query = url.find_first_of("?#", path);
    for (const std::string_view segment : split(url.substr(path, query - path), "/")) {
      if (key_like(segment)) add_value(values, segment);
    }
    if (query == std::string_view::npos) continue;
    for (const std::string_view part : split(url.substr(query + 1), "#")) {
      for (const std::string_view pair : split(part, "&")) {
        const std::size_t equals = pair.find('=');
        const std::string_view value = equals == std::string_view::npos ? pair : pair.substr(equals + 1);
        if ((equals != std::string_view::npos && query_names_a_secret(pair.substr(0, equals))) ||
            key_like(percent_decode(value)))
          add_value(values, value);
      }
    }
  }
}

void LinkSecrets::line(std::string_view text) {
  text = trim(text);
  // `--header=Authorization: Bearer ...` is the header after its flag.
  if (text.starts_with('-')) {
    const std::size_t equals = text.find('='), space = text.find(' ');
    if (equals != std::string_view::npos && equals < space) line(text.substr(equals + 1));
  }
  // A header line: `Authorization: Bearer ...`, `X-Api-Key: ...`.
  std::size_t name_end = 0;
  while (name_end < text.size() && header_char(text[name_end])) ++name_end;
  std::size_t colon = name_end;
  while (colon < text.size() && text[colon] == ' ') ++colon;
  if (name_end > 0 && colon < text.size() && text[colon] == ':' && !text.substr(colon).starts_with(":/")) {
    const std::string_view value = trim(text.substr(colon + 1));
    const std::vector<std::string_view> words = split_white_space(value);
    if (names_a_credential(text.substr(0, name_end)) || key_like(value) ||
        (words.size() == 2 && scheme_word(words[0])))
      add_value(values, value);
  }
  // Words: `NAME=value` and `--api-key value` of a command line, the token after `Bearer`.
  const std::vector<std::string_view> words = split_white_space(text);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = unquoted(words[i]);
    const std::size_t equals = word.find('=');
    std::string_view name = equals == std::string_view::npos ? word : word.substr(0, equals);
    const bool flag = secret_flag(name);
    while (name.starts_with('-')) name.remove_prefix(1);
    if (equals != std::string_view::npos &&
        (flag || names_a_secret(name) || (is_flag(word) && key_like(word.substr(equals + 1))))) {
      add_value(values, word.substr(equals + 1));
    } else if (i + 1 < words.size() && (flag || ascii_lower(word) == "bearer" ||
                                        (is_flag(word) && key_like(unquoted(words[i + 1]))))) {
      add_value(values, words[i + 1]);
    }
  }
}

void LinkSecrets::text(std::string_view value, int depth) {
  address(value);
  for (const std::string_view piece : split(value, "\n")) line(piece);
  if (depth > kDeepest || value.find_first_of("=:") == std::string_view::npos) return;
  const std::string_view trimmed = trim(value);
  if (trimmed.starts_with('{') || trimmed.starts_with('[')) {
    if (auto parsed = parse_json(trimmed)) walk(*parsed, depth + 1);
  } else if (value.find('\n') != std::string_view::npos || value.find('=') != std::string_view::npos) {
    if (auto document = toml::Document::parse(value)) walk(document->to_json(), depth + 1);
  }
}

void LinkSecrets::walk(const Json& value, int depth) {
  if (const JsonObject* object = value.if_object()) {
    for (const auto& member : *object) {
      // A credential member: its value masked by name, and wherever it shows (a TOML `"""` text of it).
      if (names_a_credential(member.key())) {
        names.emplace(member.key());
        if (const auto* secret = member.value().if_string(); secret && secret->size() >= 4)
          add_value(values, *secret);
      }
      if (const JsonObject* query = member.value().if_object(); query && names_a_query(member.key())) {
        for (const auto& parameter : *query) {
          if (const auto* text = parameter.value().if_string(); text && query_names_a_secret(parameter.key()))
            add_value(values, *text);
        }
      }
      walk(member.value(), depth);
    }
  } else if (const JsonArray* array = value.if_array()) {
    for (std::size_t i = 0; i < array->size(); ++i) {
      const Json& item = (*array)[i];
      if (const auto* argument = item.if_string()) {
        const std::string_view flag = *argument;
        const Json* next = i + 1 < array->size() ? &(*array)[i + 1] : nullptr;
        if (const std::size_t equals = flag.find('=');
            equals != std::string_view::npos && is_flag(flag) &&
            (secret_flag(flag.substr(0, equals)) || key_like(flag.substr(equals + 1)))) {
          add_value(values, flag.substr(equals + 1));
        } else if (next && next->is_string() &&
                   (secret_flag(flag) || (is_flag(flag) && key_like(next->as_string())))) {
          add_value(values, next->as_string());
        }
      }
      walk(item, depth);
    }
  } else if (const auto* text_value = value.if_string()) {
    text(*text_value, depth);
  }
}

void LinkSecrets::code(std::string_view source, int depth) {
  for (std::size_t i = 0; i < source.size(); ++i) {
    const char quote = source[i];
    if (quote != '"' && quote != '\'' && quote != '`') continue;
    std::size_t end = i + 1;
    while (end < source.size() && source[end] != quote && !(quote != '`' && source[end] == '\n'))
      end += source[end] == '\\' ? 2 : 1;
    if (end >= source.size()) break;
    const std::string_view literal = source.substr(i + 1, end - i - 1);
    // The name the literal is given: `apiKey: "..."`, `"Authorization": "..."`, `const token = "..."`.
    std::size_t before = i;
    while (before > 0 && blank(source[before - 1])) --before;
    if (before > 0 && (source[before - 1] == ':' || source[before - 1] == '=')) {
      --before;
      while (before > 0 && (source[before - 1] == '=' || blank(source[before - 1]))) --before;
      std::size_t name_end = before;
      if (before > 0 && (source[before - 1] == '"' || source[before - 1] == '\'')) --name_end, --before;
      while (before > 0 && name_char(source[before - 1])) --before;
      std::string_view name = source.substr(before, name_end - before);
      name = name.substr(name.rfind('.') == std::string_view::npos ? 0 : name.rfind('.') + 1);
      if (!name.empty() && names_a_credential(name)) add_value(values, literal);
    }
    // A key the code holds, whatever it calls it.
    if (key_like(literal) && literal.find_first_of(" \n") == std::string_view::npos)
      add_value(values, literal);
    text(unescaped(literal), depth + 1);
    i = end;
  }
}

LinkSecrets link_secrets(const DeepLinkImportRequest& request) {
  LinkSecrets secrets;
  secrets.walk(to_json(request));
  const std::pair<std::string_view, const std::optional<std::string>*> encoded[] = {
      {"config", &request.config}, {"usage_script", &request.usage_script}, {"content", &request.content}};
  for (const auto& [field, text] : encoded) {
    if (!*text) continue;
    const auto bytes = decode_deeplink_base64(field, **text);
    if (!bytes) continue;
    if (const auto parsed = parse_json(*bytes)) {
      secrets.walk(*parsed);
    } else if (auto document = toml::Document::parse(*bytes)) {
      secrets.walk(document->to_json());
      secrets.text(*bytes);
    } else {
      secrets.code(*bytes);
      secrets.text(*bytes);
    }
  }
  secrets.values.erase("");
  return secrets;
}

}  // namespace quilvane
