/*
 * Looks up a request target in a fixed route table and returns the embedded file with its content
 * type, and supplies the fixed headers for dashboard responses.
 */
#include "core/stats/dashboard_assets.hpp"

#include <array>

namespace vantorick {

std::optional<DashboardAsset> dashboardAsset(std::string_view target) {
  struct Route {
    std::string_view target;
    std::string_view file;
    std::string_view contentType;
  };
  static constexpr std::array<Route, 4> routes{{
      {"/", "dashboard.html", "text/html; charset=utf-8"},
      {"/index.html", "dashboard.html", "text/html; charset=utf-8"},
      {"/dashboard.js", "dashboard.js", "text/javascript; charset=utf-8"},
      {"/dashboard.css", "dashboard.css", "text/css; charset=utf-8"},
  }};
  for (const auto& route : routes) {
    // The whole target must match, so "/dashboard.js?v=1" finds no route.
    if (route.target == target)
      return DashboardAsset{route.contentType, embeddedDashboardFile(route.file)};
  }
  return std::nullopt;
}

const std::vector<std::pair<std::string, std::string>>& dashboardHeaders() {
  // default-src 'none' blocks each kind of resource without a directive of its own, so a page that
  // starts using fonts, for example, needs a font-src here.
  static const std::vector<std::pair<std::string, std::string>> headers{
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
       "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-cache"},
  };
  return headers;
}

}  // namespace vantorick
