/*
 * Starts `gh` through the shared process runner with the caller's arguments and working directory,
 * then hands back the result with both captured streams made valid UTF-8. `describe_failure` turns
 * any result into one line of text, choosing by the outcome first and by the exit code second.
 */
#include "agent/gh.hpp"

#include "shared/text.hpp"

namespace agent {

boost::asio::awaitable<shared::process::Result> run_gh(std::vector<std::string> args, std::chrono::seconds timeout,
                                                       std::filesystem::path cwd) {
  // The program name goes in front so the runner gets a full argument vector. `args` is taken by
  // value, so the caller's vector is left as it was.
  args.insert(args.begin(), "gh");
  shared::process::Options options{.cwd = std::move(cwd), .timeout = timeout};
  auto result = co_await shared::process::run(std::move(args), std::move(options));
  result.out = shared::text::to_utf8(result.out);
  result.err = shared::text::to_utf8(result.err);
  co_return result;
}

std::string describe_failure(const shared::process::Result& result, const std::string& program,
                             std::chrono::seconds timeout) {
  using shared::process::Outcome;
  switch (result.outcome) {
    case Outcome::not_found:
      // An empty error text falls back to a fixed phrase, so the line always names a cause.
      return (result.error.empty() ? std::string("No such file or directory") : result.error) + ": '" + program + "'";
    case Outcome::start_failed:
      return (result.error.empty() ? std::string("Could not start") : result.error) + ": '" + program + "'";
    case Outcome::timed_out:
      return "Command '" + program + "' timed out after " + std::to_string(timeout.count()) + " seconds";
    case Outcome::exited:
      break;
  }
  // A negative return code stands for a signal: a code of -9 reads "died with signal 9".
  if (result.returncode < 0)
    return "Command '" + program + "' died with signal " + std::to_string(-result.returncode);
  return "Command '" + program + "' returned non-zero exit status " + std::to_string(result.returncode);
}

}  // namespace agent
