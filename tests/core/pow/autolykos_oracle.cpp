// Answers Autolykos queries from the CPU reference, one line per query line, so that a
// reference written in another language can check it:
//   n HEIGHT                       -> N(HEIGHT) in decimal
//   element INDEX HEIGHT           -> the element, 64 hex digits
//   hit MESSAGE NONCE HEIGHT [N]   -> the hit, 64 hex digits
// A query it cannot read or answer ends it with status 2 and the reason on standard error.
#include <cstdint>
#include <exception>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "core/pow/autolykos.hpp"
#include "core/common/bytes.hpp"

namespace {

using namespace vantorick;

std::int64_t integer(std::istringstream& in) {
  std::int64_t value = 0;
  if (!(in >> value)) throw std::runtime_error("expected an integer");
  return value;
}

Bytes bytes(std::istringstream& in) {
  std::string text;
  in >> text;
  auto decoded = bytesFromHex(text);
  if (!decoded) throw std::runtime_error("expected hexadecimal bytes, got \"" + text + "\"");
  return *decoded;
}

std::string answer(const std::string& line) {
  std::istringstream in(line);
  std::string kind;
  in >> kind;
  if (kind == "n") return std::to_string(AutolykosV2::calcN(2, integer(in)));
  if (kind == "element") {
    const std::int64_t index = integer(in);
    return AutolykosV2::datasetElement(index, integer(in)).hex();
  }
  if (kind == "hit") {
    const Bytes message = bytes(in);
    const Bytes nonce = bytes(in);
    const std::int64_t height = integer(in);
    std::optional<std::int64_t> tableSize;
    if (std::int64_t n = 0; in >> n) tableSize = n;
    return AutolykosV2::hit(message, nonce, height, tableSize).hex();
  }
  throw std::runtime_error("unknown query \"" + kind + "\"");
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    try {
      std::cout << answer(line) << '\n';
    } catch (const std::exception& error) {
      std::cerr << "query \"" << line << "\": " << error.what() << '\n';
      return 2;
    }
  }
  std::cout.flush();
  return std::cout ? 0 : 2;
}
