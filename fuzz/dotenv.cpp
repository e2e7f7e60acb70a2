// `.env` text as anyone who can write the file leaves it: any bytes, any line endings.
#include "fuzz/fuzz_support.hpp"
#include "shared/dotenv.hpp"
#include "shared/text.hpp"

namespace {

bool is_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto entries = shared::dotenv::parse(fuzz::text(data, size));
  // What comes out becomes settings: names the settings can match, values that are text.
  for (const auto& [name, value] : entries) {
    FUZZ_CHECK(is_name(name));
    FUZZ_CHECK(shared::text::is_utf8(value));
  }
  return 0;
}
