#pragma once

#include <optional>
#include <string_view>

#include "core/common/bytes.hpp"

namespace vantorick {

enum class ErgoNetwork { mainnet, testnet };

std::optional<ErgoNetwork> ergoNetworkFromText(std::string_view text);
std::string_view rawValue(ErgoNetwork network);

// Offline plausibility check of an Ergo address: Base58, checksum, network and type.
namespace ErgoAddress {

// The Base58 digits as bytes, with leading "1" characters kept as zero bytes.
std::optional<Bytes> decodeBase58(std::string_view text);

bool isPlausible(std::string_view address, ErgoNetwork network);
bool isPlausible(std::string_view address, std::string_view network);

}  // namespace ErgoAddress

}  // namespace vantorick
