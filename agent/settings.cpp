/*
 * Reads numeric and on/off settings from the environment; a present but unusable number falls back
 * to the caller's default with a warning, while an unset or empty one falls back silently.
 */
#include "agent/settings.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "agent/service.hpp"
#include "shared/text.hpp"

namespace agent {

int setting_number(const char* name, int fallback) {
  const char* raw = std::getenv(name);
  if (!raw || !*raw) return fallback;
  int value = 0;
  const std::string_view text(raw);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Anything not wholly a non-negative int falls back: "5x", " 5" and "-3" do, and so does an
  // overflowing value, which from_chars reports as out of range.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) {
    logger()->warn("{}=\"{}\" is not a whole number; using {}", name, shared::text::head(text, 40), fallback);
    return fallback;
  }
  return value;
}

bool setting_switch(const char* name) {
  const char* raw = std::getenv(name);
  return raw && std::string_view(raw) == "1";
}

}  // namespace agent
