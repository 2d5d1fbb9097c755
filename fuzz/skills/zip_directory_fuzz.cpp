// Any bytes into the ZIP directory reader, which every installed archive and downloaded repository passes
// before anything is unpacked: it must refuse or count them, never read outside them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "skills/skill_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input's size, so that the sanitizer sees any byte read beyond it.
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto directory = quilvane::read_zip_directory(bytes);
  // A name holds a NUL only where the archive has one.
  if (directory && directory->nul_in_name && bytes.find('\0') == std::string::npos) std::abort();
  return 0;
}
