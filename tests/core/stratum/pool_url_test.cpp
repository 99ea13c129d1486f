#include "core/stratum/pool_url.hpp"

#include <gtest/gtest.h>

#include "core/stratum/stratum_types.hpp"

namespace vantorick {
namespace {

TEST(PoolURLTest, AcceptedSchemesAndHosts) {
  struct Case {
    const char* text;
    const char* redacted;
    bool tls;
    bool node = false;
  };
  const Case cases[] = {
      {"stratum+tcp://pool.example.com:3333", "pool.example.com:3333", false},
      {"stratum+TCP://pool.example.com:3333", "pool.example.com:3333", false},
      {"stratum+tls://pool.example.com:443", "pool.example.com:443", true},
      {"STRATUM+SSL://pool.example.com:443", "pool.example.com:443", true},
      {"stratum+tcp://[::1]:3333", "[::1]:3333", false},
      {"stratum+tls://[2001:db8::7]:9999/", "[2001:db8::7]:9999", true},
      {"stratum+tcp://127.0.0.1:0", "127.0.0.1:0", false},
      {"stratum+tcp://h:65535", "h:65535", false},
      // An Ergo node's REST API: solo mining.
      {"http://127.0.0.1:9053", "127.0.0.1:9053", false, true},
      {"HTTPS://node.example:443/", "node.example:443", true, true},
      {"http://[::1]:9053", "[::1]:9053", false, true},
  };
  for (const auto& c : cases) {
    const auto url = PoolURL::parse(c.text);
    EXPECT_EQ(url.redactedHost(), c.redacted) << c.text;
    EXPECT_EQ(url.tls, c.tls) << c.text;
    EXPECT_EQ(url.node, c.node) << c.text;
  }
}

TEST(PoolURLTest, RejectionsNameTheWholeTextOrTheScheme) {
  const std::pair<const char*, const char*> cases[] = {
      {"stratum+tcp://pool.example.com", "Invalid Stratum URL: stratum+tcp://pool.example.com"},
      {"ftp://pool.example.com", "Invalid Stratum URL: ftp://pool.example.com"},
      {"ftp://pool.example.com:21", "Unsupported Stratum URL scheme: ftp"},
      {"Stratum+Http://h:1", "Unsupported Stratum URL scheme: Stratum+Http"},
      {"stratum+tcp://h:65536", "Invalid Stratum URL: stratum+tcp://h:65536"},
      {"stratum+tcp://h:-1", "Invalid Stratum URL: stratum+tcp://h:-1"},
      {"stratum+tcp://:3333", "Invalid Stratum URL: stratum+tcp://:3333"},
      {"stratum+tcp://[::1:3333", "Invalid Stratum URL: stratum+tcp://[::1:3333"},
      {"stratum+tcp://h o:1", "Invalid Stratum URL: stratum+tcp://h o:1"},
      {"pool.example.com:3333", "Invalid Stratum URL: pool.example.com:3333"},
      {"//pool.example.com:3333", "Unsupported Stratum URL scheme: "},
      {"//[::1]:3333/path", "Unsupported Stratum URL scheme: "},
      {"//pool.example.com", "Invalid Stratum URL: //pool.example.com"},
      {"://pool.example.com:3333", "Invalid Stratum URL: ://pool.example.com:3333"},
      {"", "Invalid Stratum URL: "},
      // User info is refused, and never shown, whether the rest is valid or not.
      {"stratum+tcp://wallet.worker:s3cret@pool.example.com:3333/path?x=1",
       "Invalid Stratum URL: stratum+tcp://[redacted]@pool.example.com:3333/path?x=1 (user info is "
       "not accepted in the URL: give the worker with --worker and the password in "
       "VANTORICK_POOL_PASSWORD)"},
      {"stratum+tcp://user:s3cret@pool.example.com",
       "Invalid Stratum URL: stratum+tcp://[redacted]@pool.example.com"},
      {"stratum+tcp://a@b:s3cret@h o:1", "Invalid Stratum URL: stratum+tcp://[redacted]@h o:1"},
      // A node URL: root path only, no credentials (the API key has its own variable).
      {"http://127.0.0.1:9053/mining/candidate",
       "Invalid Stratum URL: http://127.0.0.1:9053/mining/candidate (a node URL takes no path, "
       "query or fragment: http://host:port)"},
      {"http://h:9053/?x=1",
       "Invalid Stratum URL: http://h:9053/?x=1 (a node URL takes no path, "
       "query or fragment: http://host:port)"},
      {"http://h", "Invalid Stratum URL: http://h"},
      {"http://key:s3cret@h:9053",
       "Invalid Stratum URL: http://[redacted]@h:9053 (user info is not accepted in a node URL: "
       "give the API key in VANTORICK_NODE_API_KEY)"},
  };
  for (const auto& [text, message] : cases) {
    try {
      PoolURL::parse(text);
      ADD_FAILURE() << text << " parsed";
    } catch (const StratumError& error) {
      EXPECT_EQ(error.description(), message) << text;
      const bool scheme = std::string_view(message).starts_with("Unsupported");
      EXPECT_EQ(error.kind(),
                scheme ? StratumError::Kind::unsupportedScheme : StratumError::Kind::invalidURL)
          << text;
    }
  }
}

}  // namespace
}  // namespace vantorick
