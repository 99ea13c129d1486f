/*
 * Checks how a set of optional GPU readings is shown as text and how readFirst picks among several
 * sources for one card. The choice is tested with in-memory tables whose call counters tell which
 * sources were asked, so the tests can see both the answer and the calls that were spared.
 */
#include "core/telemetry/gpu_sensors.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace vantorick {
namespace {

TEST(GpuSensorsTest, TextShowsTheReadingsPresent) {
  const struct {
    GpuSensors sensors;
    const char* text;
  } cases[] = {
      {{}, "unavailable"},
      {{64.0, 45.0, 1830.0, 187.5}, "64.0 C, fan 45 %, fan 1830 RPM, 187.5 W"},
      {{71.0, std::nullopt, std::nullopt, std::nullopt}, "71.0 C"},
      {{std::nullopt, std::nullopt, 900.0, 12.0}, "fan 900 RPM, 12.0 W"},
  };
  for (const auto& c : cases) EXPECT_EQ(gpuSensorsText(c.sensors), c.text);
}

// A source answering from a table, counting its calls.
class TableSource : public GpuSensorSource {
 public:
  explicit TableSource(std::map<std::string, GpuSensors> readings)
      : readings_(std::move(readings)) {}
  GpuSensors read(const std::string& pciBusId) override {
    ++calls;
    const auto it = readings_.find(pciBusId);
    // A card the table does not hold gives an empty GpuSensors, which readFirst takes as no answer
    // before it goes on to the next source.
    return it == readings_.end() ? GpuSensors{} : it->second;
  }
  int calls = 0;

 private:
  std::map<std::string, GpuSensors> readings_;
};

// The tables overlap on purpose: the first card has 61.0 in one and 99.0 in the other, so the
// value read tells which source won.
TEST(GpuSensorsTest, TheFirstSourceWithAReadingAnswers) {
  TableSource hwmon({{"0000:03:00.0", {61.0, std::nullopt, std::nullopt, std::nullopt}},
                     {"0000:0c:00.0", {std::nullopt, std::nullopt, std::nullopt, 40.0}}});
  TableSource nvml({{"0000:03:00.0", {99.0, std::nullopt, std::nullopt, std::nullopt}},
                    {"0000:0a:00.0", {71.0, 30.0, std::nullopt, 150.0}},
                    {"0000:0c:00.0", {50.0, std::nullopt, std::nullopt, std::nullopt}}});
  const std::vector<GpuSensorSource*> sources{&hwmon, &nvml};
  EXPECT_EQ(readFirst("0000:03:00.0", sources).temperatureCelsius, 61.0);
  EXPECT_EQ(nvml.calls, 0);
  EXPECT_EQ(readFirst("0000:0a:00.0", sources), (GpuSensors{71.0, 30.0, std::nullopt, 150.0}));
  // Any one reading makes an answer, a temperature or not.
  EXPECT_EQ(readFirst("0000:0c:00.0", sources).powerWatts, 40.0);
  // The second source holds 50.0 for this card, so the missing temperature shows that readings of
  // different sources are not merged.
  EXPECT_EQ(readFirst("0000:0c:00.0", sources).temperatureCelsius, std::nullopt);
  EXPECT_TRUE(readFirst("0000:0b:00.0", sources).empty());
  // Without a bus id no source is asked.
  const int asked = hwmon.calls + nvml.calls;
  EXPECT_TRUE(readFirst(std::nullopt, sources).empty());
  EXPECT_EQ(hwmon.calls + nvml.calls, asked);
}

}  // namespace
}  // namespace vantorick
