// Any line parses without throwing; whatever it is, its error answer is one valid JSON line
// that echoes the id it was read with, and a request it yields has a usable id.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/stats/getstat.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto parsed = vantorick::parseGetstatRequest(line);
  const auto& id = parsed.request.id;
  if (!id.is_null() && !id.is_number() && !id.is_string()) std::abort();
  if (parsed.fault && !parsed.request.method.empty()) std::abort();
  const auto fault = parsed.fault.value_or(vantorick::GetstatFault::methodNotFound);
  const std::string answer = vantorick::getstatErrorLine(id, fault);
  if (answer.empty() || answer.back() != '\n' || answer.find('\n') != answer.size() - 1) {
    std::abort();
  }
  const auto document = nlohmann::json::parse(answer, nullptr, false);
  if (document.is_discarded() || document["id"] != id ||
      document["error"]["code"] != vantorick::getstatFaultCode(fault)) {
    std::abort();
  }
  return 0;
}
