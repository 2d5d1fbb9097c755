#include "base/json.h"

namespace quilvane {

JsonView JsonView::operator[](std::string_view key) const {
  const JsonObject* members = object();
  return members ? members->if_contains(key) : nullptr;
}

JsonView JsonView::operator[](std::size_t index) const {
  const JsonArray* elements = array();
  return elements ? elements->if_contains(index) : nullptr;
}

std::optional<std::string_view> JsonView::string() const {
  if (!is_string()) return std::nullopt;
  return std::string_view(value_->get_string());
}

std::optional<bool> JsonView::boolean() const {
  if (!value_ || !value_->is_bool()) return std::nullopt;
  return value_->get_bool();
}

std::optional<std::int64_t> JsonView::i64() const {
  if (!value_) return std::nullopt;
  if (value_->is_int64()) return value_->get_int64();
  if (value_->is_uint64() && std::in_range<std::int64_t>(value_->get_uint64())) return value_->get_uint64();
  return std::nullopt;
}

std::optional<std::uint64_t> JsonView::u64() const {
  if (!value_) return std::nullopt;
  if (value_->is_uint64()) return value_->get_uint64();
  if (value_->is_int64() && value_->get_int64() >= 0) return value_->get_int64();
  return std::nullopt;
}

std::optional<double> JsonView::f64() const {
  if (!is_number()) return std::nullopt;
  return value_->to_number<double>();
}

std::span<const Json> JsonView::items() const {
  const JsonArray* elements = array();
  return elements ? std::span(elements->data(), elements->size()) : std::span<const Json>();
}

std::span<const JsonMember> JsonView::members() const {
  const JsonObject* entries = object();
  return entries ? std::span(entries->begin(), entries->size()) : std::span<const JsonMember>();
}

Json* find_member(Json& value, std::string_view key) {
  return value.is_object() ? value.get_object().if_contains(key) : nullptr;
}

JsonObject* find_object(Json& value, std::string_view key) {
  Json* found = find_member(value, key);
  return found ? found->if_object() : nullptr;
}

JsonArray* find_array(Json& value, std::string_view key) {
  Json* found = find_member(value, key);
  return found ? found->if_array() : nullptr;
}

std::optional<Json> remove_member(JsonObject& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  std::optional<Json> removed(std::move(found->value()));
  object.stable_erase(found);
  return removed;
}

std::optional<Json> remove_member(Json& value, std::string_view key) {
  return value.is_object() ? remove_member(value.get_object(), key) : std::nullopt;
}

JsonObject& ensure_object(Json& value) {
  return value.is_object() ? value.get_object() : value.emplace_object();
}

JsonArray& ensure_array(Json& value) { return value.is_array() ? value.get_array() : value.emplace_array(); }

}  // namespace quilvane
