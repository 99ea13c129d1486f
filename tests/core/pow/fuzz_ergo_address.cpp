// The address check never crashes, and an address is never plausible on both networks.
#include <cstdlib>
#include <string_view>

#include "core/pow/ergo_address.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool mainnet = vantorick::ErgoAddress::isPlausible(text, vantorick::ErgoNetwork::mainnet);
  const bool testnet = vantorick::ErgoAddress::isPlausible(text, vantorick::ErgoNetwork::testnet);
  if (mainnet && testnet) std::abort();
  const auto decoded = vantorick::ErgoAddress::decodeBase58(text);
  if ((mainnet || testnet) && (!decoded || decoded->size() < 6)) std::abort();
  return 0;
}
