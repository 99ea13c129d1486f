// The dashboard page as embedded: the files served are the ones in the source tree, and the
// page loads nothing from elsewhere and puts no miner text into the page as markup.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "core/stats/dashboard_assets.hpp"

namespace vantorick {
namespace {

namespace fs = std::filesystem;

// Reads the source tree when the test runs, so that tree must still be at the path set at build
// time. Binary mode keeps line endings as they are. A file that cannot be opened gives an empty
// string, not an error.
std::string sourceFile(const std::string& name) {
  std::ifstream in(fs::path(VANTORICK_SOURCE_DIR) / "src/core/stats/dashboard" / name,
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(DashboardTest, RoutesServeTheEmbeddedFilesByteForByte) {
  struct Route {
    std::string target;
    std::string file;
    std::string contentType;
  };
  const Route routes[] = {
      {"/", "dashboard.html", "text/html; charset=utf-8"},
      {"/index.html", "dashboard.html", "text/html; charset=utf-8"},
      {"/dashboard.js", "dashboard.js", "text/javascript; charset=utf-8"},
      {"/dashboard.css", "dashboard.css", "text/css; charset=utf-8"},
  };
  for (const auto& route : routes) {
    const auto asset = dashboardAsset(route.target);
    ASSERT_TRUE(asset) << route.target;
    const std::string source = sourceFile(route.file);
    // Without this, a source file that could not be read would equal an empty asset and the
    // comparison would pass.
    ASSERT_FALSE(source.empty()) << route.file;
    EXPECT_EQ(asset->body, source) << route.target;
    EXPECT_EQ(asset->contentType, route.contentType) << route.target;
  }
  // Targets must match as a whole: a query string, a doubled slash or the page's own file name
  // finds nothing.
  for (const std::string other : {"", "/dashboard.html", "/index.htm", "/dashboard.js?x", "//"}) {
    EXPECT_FALSE(dashboardAsset(other)) << other;
  }
  // An unknown name gives an empty result instead of an exception.
  EXPECT_TRUE(embeddedDashboardFile("nothing.txt").empty());
}

TEST(DashboardTest, PageLoadsOnlyItsOwnFilesAndHasNoInlineCode) {
  const std::string html(embeddedDashboardFile("dashboard.html"));
  struct Forbidden {
    std::string what;
    std::regex pattern;
  };
  // The first pattern needs two slashes, with or without a scheme before them, so "/dashboard.js"
  // passes. The script pattern looks ahead inside the tag and matches only when there is no src
  // attribute.
  const Forbidden forbidden[] = {
      {"an absolute or protocol-relative URL", std::regex(R"re((src|href)\s*=\s*"(https?:)?//)re")},
      {"an inline event handler", std::regex(R"re(\son[a-z]+\s*=)re", std::regex::icase)},
      {"an inline style attribute", std::regex(R"re(\sstyle\s*=)re", std::regex::icase)},
      {"an inline script", std::regex(R"re(<script(?![^>]*\ssrc=)[^>]*>)re")},
      {"an inline style sheet", std::regex(R"re(<style[\s>])re")},
  };
  for (const auto& f : forbidden) {
    EXPECT_FALSE(std::regex_search(html, f.pattern)) << "the page holds " << f.what;
  }
  EXPECT_NE(html.find(R"(<script src="/dashboard.js" defer></script>)"), std::string::npos);
  EXPECT_NE(html.find(R"(<link rel="stylesheet" href="/dashboard.css">)"), std::string::npos);
}

TEST(DashboardTest, ScriptWritesTextNeverMarkup) {
  const std::string script(embeddedDashboardFile("dashboard.js"));
  // The search runs over the plain source text, so even a comment in the script that mentions one
  // of these names fails the test.
  for (const std::string sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write",
                                 "eval(", "new Function", "DOMParser", "createContextualFragment",
                                 "setAttribute('on", "setAttribute('style", "setAttribute('href"}) {
    EXPECT_EQ(script.find(sink), std::string::npos) << sink;
  }
  // Requests go to the miner itself only.
  const std::regex fetches(R"re(fetch(JSON)?\(\s*'([^']*)')re");
  for (auto it = std::sregex_iterator(script.begin(), script.end(), fetches);
       it != std::sregex_iterator(); ++it) {
    // Group 2 is the quoted address; group 1 only tells fetch from fetchJSON.
    EXPECT_TRUE((*it)[2].str().starts_with("/v1/")) << (*it)[2].str();
  }
  // The loop above also passes when it finds no calls at all, so these two lines make sure that
  // the expected requests are there.
  EXPECT_NE(script.find("fetchJSON('/v1/status')"), std::string::npos);
  EXPECT_NE(script.find("fetchJSON('/v1/history')"), std::string::npos);
}

TEST(DashboardTest, EveryResponseOfThePageCarriesThePolicy) {
  // The two iterators come from separate calls, so dashboardHeaders() has to return the same
  // container each time. Looking up a missing header in the map gives an empty string, which then
  // fails the checks below.
  std::map<std::string, std::string> headers(dashboardHeaders().begin(), dashboardHeaders().end());
  EXPECT_EQ(headers["X-Content-Type-Options"], "nosniff");
  const std::string policy = headers["Content-Security-Policy"];
  // Each directive is searched for by itself, so their order in the policy is free.
  for (const std::string directive :
       {"default-src 'none'", "script-src 'self'", "style-src 'self'", "connect-src 'self'",
        "base-uri 'none'", "form-action 'none'", "frame-ancestors 'none'"}) {
    EXPECT_NE(policy.find(directive), std::string::npos) << directive;
  }
  // Catches 'unsafe-inline' and 'unsafe-eval' in any directive, either of which would loosen the
  // rules checked above.
  EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
}

}  // namespace
}  // namespace vantorick
