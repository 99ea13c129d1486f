#include "core/stratum/certificate_authorities.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

namespace vantorick {

namespace {

// Calls `visit` with each certificate of the PEM text, in order. Text around the blocks and
// blocks of other kinds (a key) are skipped, as OpenSSL's own loaders do.
template <typename Visit>
PEMCertificates readPEMCertificates(const std::string& pem, Visit visit) {
  PEMCertificates result;
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) {
    result.error = "is too large";
    return result;
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) {
    result.error = "cannot be read (out of memory)";
    return result;
  }
  ERR_clear_error();
  for (;;) {
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    if (!certificate) break;
    visit(certificate.get());
    ++result.count;
  }
  const unsigned long last = ERR_peek_last_error();
  const bool endOfText =
      ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  if (last != 0 && !endOfText) {
    result.error = "has a certificate that cannot be read";
  } else if (result.count == 0) {
    result.error = "holds no PEM certificate";
  }
  ERR_clear_error();
  return result;
}

}  // namespace

PEMCertificates pemCertificateCount(const std::string& pem) {
  return readPEMCertificates(pem, [](X509*) {});
}

PEMCertificates addPEMCertificates(const std::string& pem, x509_store_st* store) {
  // Nothing is added from text that is not entirely usable.
  auto checked = pemCertificateCount(pem);
  if (!checked.error.empty()) return checked;
  return readPEMCertificates(
      pem, [store](X509* certificate) { X509_STORE_add_cert(store, certificate); });
}

}  // namespace vantorick
