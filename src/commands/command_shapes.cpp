/*
 * Supplies the text pieces that the header's templates join into TypeScript types, and prints the
 * interfaces those templates gathered. Call declarations() after the shapes are described, since
 * it prints only what bodies_ holds by then.
 */
#include "commands/command_shapes.h"

#include <cctype>

namespace quilvane::command_shapes {

std::string quoted(std::string_view text) { return write_json(Json(text)); }

std::string key_text(std::string_view key) {
  // The key api_key stays bare, while 2fa, app-id and an empty key are quoted.
  const bool bare = !key.empty() && !std::isdigit(static_cast<unsigned char>(key.front())) &&
                    std::ranges::all_of(key, [](char c) {
                      return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
                    });
  return bare ? std::string(key) : quoted(key);
}

std::string element(std::string type) {
  // Without brackets, "string | null" followed by "[]" would make only the null an array.
  return type.find_first_of("|&") == std::string::npos ? type : "(" + type + ")";
}

std::string Types::unique_name(std::string_view wanted) {
  std::string base;
  for (const char c : wanted) base += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  if (base.empty() || std::isdigit(static_cast<unsigned char>(base.front()))) base = "Record_" + base;
  std::string name = base;
  // Inserting also reserves the name: if Item is taken, the next is Item2, then Item3.
  for (int n = 2; !used_.insert(name).second; ++n) name = base + std::to_string(n);
  return name;
}

std::string Types::declarations() const {
  std::string out;
  for (const auto& [name, body] : bodies_) {
    out += "export interface " + name + " { " + body + (body.empty() ? "}" : " }") + "\n";
  }
  return out;
}

}  // namespace quilvane::command_shapes
