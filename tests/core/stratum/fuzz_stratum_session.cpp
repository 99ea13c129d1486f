// Arbitrary pool byte streams through framing and message handling: no crash, and the
// receive buffer never holds more than the limit plus one read.
#include <cstdlib>
#include <span>

#include "core/stratum/stratum_session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorick;
  bool open = true;
  StratumSession session("wallet.worker", "password",
                         {[](const StratumEventValue&) {}, [](std::string) {},
                          [&open] { open = false; }, [](std::optional<std::uint16_t>, double) {}});
  session.connectStarted();
  session.connectionReady();
  // The first byte picks the read size, so framing is cut at many places.
  const std::size_t chunk = size == 0 ? 1 : 1 + data[0] % 97;
  for (std::size_t at = 0; at < size && open; at += chunk) {
    const std::size_t n = std::min(chunk, size - at);
    if (!session.receive(std::span(data + at, n))) break;
    if (session.bufferedBytes() > StratumSession::maximumBufferedBytes) std::abort();
  }
  return 0;
}
