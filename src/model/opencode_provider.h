// The parts of an OpenCode provider entry that keep every key they do not name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record.h"

namespace quilvane {

// An unset optional is left out when written, so an absent key does not come back as null.
struct OpenCodeProviderOptions {
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  std::optional<OrderedMap<std::string>> headers;
  // Takes the keys that `fields` does not name, so that they survive a read and a write.
  JsonObject extra;

  static constexpr auto fields =
      record("OpenCodeProviderOptions", optional("baseURL", &OpenCodeProviderOptions::base_url).omit_none(),
             optional("apiKey", &OpenCodeProviderOptions::api_key).omit_none(),
             optional("headers", &OpenCodeProviderOptions::headers).omit_none(),
             other_keys(&OpenCodeProviderOptions::extra));
};

// Unlike its neighbours it has no `extra`, so no place for keys besides these two.
struct OpenCodeModelLimit {
  std::optional<std::uint64_t> context;
  std::optional<std::uint64_t> output;

  static constexpr auto fields =
      record("OpenCodeModelLimit", optional("context", &OpenCodeModelLimit::context).omit_none(),
             optional("output", &OpenCodeModelLimit::output).omit_none());
};

struct OpenCodeModel {
  // The one required key; limit and options may be absent.
  std::string name;
  std::optional<OpenCodeModelLimit> limit;
  std::optional<JsonObject> options;
  // Naming another key in `fields` moves it out of here.
  JsonObject extra;

  static constexpr auto fields =
      record("OpenCodeModel", required("name", &OpenCodeModel::name),
             optional("limit", &OpenCodeModel::limit).omit_none(),
             optional("options", &OpenCodeModel::options).omit_none(), other_keys(&OpenCodeModel::extra));
};

}  // namespace quilvane
