// Placeholder until the telemetry client lands.
#include "shared/sentry.hpp"
namespace shared::sentry {
void start_for_install_report(const std::string&, const std::string&) {}
void capture_message(const std::string&, const std::string&) {}
void flush(int) {}
}  // namespace shared::sentry
