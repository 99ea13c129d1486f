#pragma once

#include <cstddef>
#include <string>

struct x509_store_st;  // OpenSSL's X509_STORE

namespace vantorick {

// The number of certificates in PEM text, or the reason it is not a list of certificates.
struct PEMCertificates {
  std::size_t count = 0;
  std::string error;  // empty when the text is usable: "holds no PEM certificate", ...
};

PEMCertificates pemCertificateCount(const std::string& pem);

// Adds each certificate of the PEM text to the trust store; gives what pemCertificateCount
// gives for the text.
PEMCertificates addPEMCertificates(const std::string& pem, x509_store_st* store);

}  // namespace vantorick
