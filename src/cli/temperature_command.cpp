#include <cstdio>
#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "cli/usage.hpp"
#include "core/stats/soc_temperature.hpp"

namespace vantorick {

void reportTemperature(const std::optional<SoCTemperatureSample>& sample, bool json,
                       CommandIO& io) {
  if (json) {
    io.out << (sample ? nlohmann::json(*sample).dump() : "null") << '\n';
    return;
  }
  if (!sample) {
    io.out << "SoC temperature unavailable\n";
    return;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.1f C", sample->maximumCelsius);
  io.out << text;
  // Which sensors were read: AMD's Tctl and Tdie, for one, differ by an offset.
  for (std::size_t i = 0; i < sample->sensors.size(); ++i) {
    io.out << (i == 0 ? " (" : ", ") << sample->sensors[i];
  }
  io.out << (sample->sensors.empty() ? "" : ")") << '\n';
}

void runTemperature(const ParsedCommandLine& parsed, CommandIO& io) {
  validateOptions(temperatureOptions(), parsed);
  reportTemperature(SoCTemperatureTelemetry::sample(), parsed.hasFlag("json"), io);
}

}  // namespace vantorick
