#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorick {

// A file of the dashboard directory by name ("dashboard.html"), embedded at build time; empty
// for an unknown name.
std::string_view embeddedDashboardFile(std::string_view name);

// What the dashboard's routes serve: the page at "/" and "/index.html", its script and its
// style sheet. The page loads nothing else, so that it works on a rig without internet.
struct DashboardAsset {
  std::string_view contentType;
  std::string_view body;
};
std::optional<DashboardAsset> dashboardAsset(std::string_view target);

// The headers every dashboard response carries: a policy that lets the page run only its own
// script and style and fetch only from the miner, and no content sniffing.
const std::vector<std::pair<std::string, std::string>>& dashboardHeaders();

}  // namespace vantorick
