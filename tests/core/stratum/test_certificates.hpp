#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vantorick::testing_support {

// Writes a test CA (ca.pem), a server certificate for localhost and 127.0.0.1 signed by it
// (server.pem, server.key) and, when asked, a self-signed "rogue" one (rogue.pem, rogue.key)
// and a pool's own CA that nothing trusts (private-ca.pem) with a server certificate for the
// same names signed by it (private-server.pem, private-server.key) into `directory`. True when
// openssl made them all.
inline bool makeTestCertificates(const std::filesystem::path& directory, bool withRogue,
                                 bool withPrivateAuthority = false) {
  std::string script =
      "cd '" + directory.string() +
      "' && "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj /CN=vantorick-test-ca 2>/dev/null && "
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
      "-subj /CN=localhost 2>/dev/null && "
      "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
      "-out server.pem -days 2 -extfile san.ext 2>/dev/null";
  if (withRogue) {
    script +=
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout rogue.key -out rogue.pem -days 2 "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null";
  }
  if (withPrivateAuthority) {
    script +=
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout private-ca.key -out private-ca.pem "
        "-days 2 -subj /CN=vantorick-test-private-ca 2>/dev/null && "
        "openssl req -newkey rsa:2048 -nodes -keyout private-server.key -out private-server.csr "
        "-subj /CN=localhost 2>/dev/null && "
        "openssl x509 -req -in private-server.csr -CA private-ca.pem -CAkey private-ca.key "
        "-CAcreateserial -out private-server.pem -days 2 -extfile san.ext 2>/dev/null";
  }
  return std::system(script.c_str()) == 0;
}

}  // namespace vantorick::testing_support
