// Any bytes as a `.env` file: the reader must take them apart line by line, never crash, print an unchanged
// file back byte for byte, and agree with the plain reading of its entries.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "formats/env_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quilvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const env::EnvMap plain = env::parse(text);
  env::EnvFile file = env::EnvFile::parse(text);
  if (file.print() != text) std::abort();
  if (file.entries() != plain) std::abort();
  if (file.set("FUZZ_NAME", "value") && file.get("FUZZ_NAME") != "value") std::abort();
  return 0;
}
