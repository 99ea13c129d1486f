/*
 * Splits the --pool text at its commas, then checks the pieces in order, so the error names the
 * earliest bad position.
 */
#include "cli/mining/pool_list.hpp"

#include <algorithm>

#include "cli/cli_error.hpp"
#include "core/stratum/pool_url.hpp"
#include "core/stratum/stratum_types.hpp"

namespace vantorick {

std::vector<std::string> parsePoolList(const std::string& text) {
  std::vector<std::string> urls;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    // Empty pieces are kept so that positions stay true: "a,,b" gives three entries, and the
    // second is the one reported as empty.
    urls.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (urls.size() == 1) {
    // Parsed only for its exception, which leaves here unwrapped and without a position.
    PoolURL::parse(urls.front());  // the error as it always was
    return urls;
  }
  if (urls.size() > kMaximumPools) {
    throw CLIError::invalidArgument("--pool lists " + std::to_string(urls.size()) +
                                    " URLs; at most " + std::to_string(kMaximumPools));
  }
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const std::string position = "--pool URL " + std::to_string(i + 1);
    if (urls[i].empty()) throw CLIError::invalidArgument(position + " is empty");
    try {
      PoolURL::parse(urls[i]);
    } catch (const StratumError& error) {
      throw CLIError::invalidArgument(position + ": " + error.description());
    }
    // Only the entries before i are searched, as exact text, so the later copy is blamed: in
    // "a,b,a" URL 3 repeats URL 1.
    const auto earlier =
        std::find(urls.begin(), urls.begin() + static_cast<std::ptrdiff_t>(i), urls[i]);
    if (earlier != urls.begin() + static_cast<std::ptrdiff_t>(i)) {
      throw CLIError::invalidArgument(position + " repeats URL " +
                                      std::to_string(earlier - urls.begin() + 1));
    }
  }
  return urls;
}

}  // namespace vantorick
