/*
 * Performs blocking HTTP requests to one node over a reusable libcurl handle. get and post both go
 * through perform, which sets up the handle afresh, collects the body through receive up to a size
 * limit and returns status and body. Failures of the transfer become a NodeError whose cause comes
 * from causeOf, while an HTTP error status is returned like any other answer. An object serves one
 * request at a time, since its requests share the handle.
 */
#include "core/node/node_http.hpp"

#include <curl/curl.h>

#include <mutex>

namespace vantorick {
namespace {

// libcurl's global setup must be done before handles are used; call_once makes clients constructed
// at the same moment wait for it.
void initialiseOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

DisconnectCause causeOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return DisconnectCause::refused;
    case CURLE_COULDNT_RESOLVE_HOST:
      return DisconnectCause::dns;
    case CURLE_OPERATION_TIMEDOUT:
      return DisconnectCause::timeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return DisconnectCause::tlsVerification;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return DisconnectCause::closed;
    case CURLE_WRITE_ERROR:
    case CURLE_WEIRD_SERVER_REPLY:
      return DisconnectCause::protocol;
    default:
      return DisconnectCause::other;
  }
}

struct Receiver {
  std::string body;
  std::size_t limit = 0;
  bool overflowed = false;
};

// libcurl calls this for each piece of the body, and a count other than the one offered makes the
// transfer fail. The limit is tested before appending: with a limit of 10 and 8 bytes held, a
// piece of 3 is refused and the body stays at 8.
std::size_t receive(char* data, std::size_t size, std::size_t count, void* user) {
  auto* receiver = static_cast<Receiver*>(user);
  const std::size_t bytes = size * count;
  if (receiver->body.size() + bytes > receiver->limit) {
    receiver->overflowed = true;
    return 0;  // aborts the transfer
  }
  receiver->body.append(data, bytes);
  return bytes;
}

}  // namespace

struct NodeHTTP::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

NodeHTTP::NodeHTTP(const PoolURL& url, NodeHTTPOptions options)
    : handle_(std::make_unique<Handle>()), options_(std::move(options)) {
  initialiseOnce();
  // A colon in the host marks an IPv6 literal, which needs brackets to keep its colons apart from
  // the port: ::1 with port 9053 becomes [::1]:9053.
  const bool ipv6 = url.host.find(':') != std::string::npos;
  base_ = std::string(url.tls ? "https" : "http") + "://" +
          (ipv6 ? "[" + url.host + "]" : url.host) + ":" + std::to_string(url.port);
  handle_->curl = curl_easy_init();
  if (handle_->curl == nullptr) throw NodeError(DisconnectCause::other, "libcurl failed to start");
}

// Defined here because destroying the unique_ptr needs the complete Handle type.
NodeHTTP::~NodeHTTP() = default;

NodeResponse NodeHTTP::get(const std::string& path) {
  return perform(path, nullptr);
}

NodeResponse NodeHTTP::post(const std::string& path, const std::string& jsonBody) {
  return perform(path, &jsonBody);
}

NodeResponse NodeHTTP::perform(const std::string& path, const std::string* jsonBody) {
  CURL* curl = handle_->curl;
  // Also clears the options of the previous request; after a POST, the next GET would otherwise
  // still be sent as a POST.
  curl_easy_reset(curl);  // keeps the connection cache
  Receiver receiver;
  receiver.limit = options_.maximumBodyBytes;
  char errorText[CURL_ERROR_SIZE] = {0};
  const std::string url = base_ + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for timeouts, which does not mix with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back as its 3xx status, and the key header is not carried on to another
  // address.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connectTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.totalTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, receive);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &receiver);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "vantorick");
  struct curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Accept: application/json");
  // The key goes into a header only; libcurl's error texts never carry headers.
  std::string keyHeader;
  if (!options_.apiKey.empty()) {
    keyHeader = "api_key: " + options_.apiKey;
    headers = curl_slist_append(headers, keyHeader.c_str());
  }
  if (jsonBody != nullptr) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so the body has to live until the transfer ends;
    // the caller's string does. The explicit size spares it from looking for a NUL.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, jsonBody->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(jsonBody->size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  const CURLcode code = curl_easy_perform(curl);
  // Detached before it is freed, so the reused handle holds no pointer to a released list.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  // Tested before the code, because a refused piece also shows up as CURLE_WRITE_ERROR, whose text
  // would not mention the limit.
  if (receiver.overflowed) {
    throw NodeError(DisconnectCause::protocol, "the node's answer to " + path + " is longer than " +
                                                   std::to_string(options_.maximumBodyBytes) +
                                                   " bytes");
  }
  if (code != CURLE_OK) {
    // libcurl may leave the buffer empty; then the general text for the code is used.
    const std::string detail = errorText[0] != 0 ? errorText : curl_easy_strerror(code);
    throw NodeError(causeOf(code), path + ": " + detail);
  }
  NodeResponse response;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(receiver.body);
  return response;
}

}  // namespace vantorick
