/*
 * Looks into and edits JSON values without throwing over a missing member or an unexpected kind,
 * and supplies the memory that whole documents are read into. A JsonView step that finds nothing
 * yields an empty view, so a chain of lookups runs to its end and the last call reports the
 * absence. The arena hands out pieces of large blocks and frees them together when its last owner
 * lets go.
 */
#include "base/json.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace quilvane {

JsonView JsonView::operator[](std::string_view key) const {
  const JsonObject* members = object();
  // The pointer, null included, becomes the next view, which is what lets lookups be chained.
  return members ? members->if_contains(key) : nullptr;
}

JsonView JsonView::operator[](std::size_t index) const {
  const JsonArray* elements = array();
  return elements ? elements->if_contains(index) : nullptr;
}

std::optional<std::string_view> JsonView::string() const {
  if (!is_string()) return std::nullopt;
  // The view points into the value's own characters, so changing or destroying the value ends it.
  return std::string_view(value_->get_string());
}

std::optional<bool> JsonView::boolean() const {
  if (!value_ || !value_->is_bool()) return std::nullopt;
  return value_->get_bool();
}

std::optional<std::int64_t> JsonView::i64() const {
  if (!value_) return std::nullopt;
  if (value_->is_int64()) return value_->get_int64();
  // The reader stores an integer as unsigned only when it is too large for the signed type, but
  // values built in code may hold small unsigned ones, so the range is checked rather than the
  // kind.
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
  // Moved out before the erase, which destroys the entry. The moved value stays in the object's
  // memory and keeps that memory alive.
  std::optional<Json> removed(std::move(found->value()));
  object.stable_erase(found);
  return removed;
}

std::optional<Json> remove_member(Json& value, std::string_view key) {
  return value.is_object() ? remove_member(value.get_object(), key) : std::nullopt;
}

namespace {

class DocumentArena final : public boost::json::memory_resource {
 public:
  explicit DocumentArena(std::size_t text_size)
      // A parsed document takes about one and a half times its text. Up to a few megabytes the blocks come
      // from the heap, which the next request reuses, rather than being mapped and faulted in page by page;
      // a larger document takes fewer, larger blocks, which go back to the system when it goes.
      : block_size_(std::clamp(text_size * 2 + 4096, std::size_t{4096},
                               std::max(kLargestHeapBlock, text_size / 8))) {}
  DocumentArena(const DocumentArena&) = delete;
  DocumentArena& operator=(const DocumentArena&) = delete;
  ~DocumentArena() override {
    for (void* block : blocks_) std::free(block);
  }

 private:
  static constexpr std::size_t kLargestHeapBlock = 1 << 20;

  void* do_allocate(std::size_t size, std::size_t alignment) override {
    // A copy of a value made here is made here too, and may be made on another thread than the reading.
    // Hardly ever contended, and held for a few instructions: spun for rather than slept on.
    while (taken_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    // Releases the flag on every way out, also when a failed allocation throws; otherwise the next
    // caller would spin forever.
    const struct Release {
      std::atomic_flag& flag;
      ~Release() { flag.clear(std::memory_order_release); }
    } release{taken_};
    return take(size, alignment);
  }

  void* take(std::size_t size, std::size_t alignment) {
    // Rounds up to the alignment, a power of two: 13 used bytes at alignment 8 give (13 + 7) & ~7
    // = 16.
    std::size_t at = (used_ + alignment - 1) & ~(alignment - 1);
    // What is left of the old block is abandoned, not searched again. The null test covers the
    // first allocation and one that follows a failed malloc.
    if (!block_ || at + size > capacity_) {
      add_block(size + alignment);
      at = 0;
    }
    used_ = at + size;
    return block_ + at;
  }

  // Pieces are not reused, so an array that grows leaves its earlier storage behind until the
  // arena goes.
  void do_deallocate(void*, std::size_t, std::size_t) override {}

  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

  void add_block(std::size_t at_least) {
    const std::size_t size = std::max(block_size_, at_least);
    // Room for the pointer is made before the block is taken, so that push_back cannot throw and
    // leak it.
    blocks_.reserve(blocks_.size() + 1);
    block_ = static_cast<char*>(std::malloc(size));
    if (!block_) throw std::bad_alloc();
    blocks_.push_back(block_);
    capacity_ = size;
    used_ = 0;
  }

  const std::size_t block_size_;
  std::atomic_flag taken_;
  std::vector<void*> blocks_;
  char* block_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
};

}  // namespace

boost::json::storage_ptr document_storage(std::size_t text_size) {
  return boost::json::make_shared_resource<DocumentArena>(text_size);
}

// The second path ends with the target in the source's memory, not its former one. Moving a value
// into newly constructed storage does not throw, so the target is not left destroyed.
void replace_value(Json& target, Json&& source) {
  if (target.storage() == source.storage()) {
    target = std::move(source);
    return;
  }
  std::destroy_at(&target);
  std::construct_at(&target, std::move(source));
}

JsonObject& ensure_object(Json& value) {
  // Anything that was not an object is destroyed here, and pointers into it with it.
  return value.is_object() ? value.get_object() : value.emplace_object();
}

JsonArray& ensure_array(Json& value) { return value.is_array() ? value.get_array() : value.emplace_array(); }

}  // namespace quilvane
