#include "core/stats/soc_temperature.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace vantorick {
namespace {

namespace fs = std::filesystem;

// A sysfs-shaped fixture tree: {relative file, contents}.
class SensorTree {
 public:
  SensorTree() {
    std::string pattern = (fs::temp_directory_path() / "vantorick-sensors-XXXXXX");
    root_ = mkdtemp(pattern.data());
  }
  ~SensorTree() { fs::remove_all(root_); }
  void add(const std::string& relative, const std::string& contents) {
    const auto file = root_ / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << contents;
  }
  SoCTemperatureReader reader() const { return SoCTemperatureReader(root_); }

 private:
  fs::path root_;
};

TEST(SoCTemperatureTest, ReadingsOfOneNameAreAveragedFirst) {
  SensorTree tree;
  tree.add("sys/class/hwmon/hwmon0/name", "k10temp\n");
  tree.add("sys/class/hwmon/hwmon0/temp1_label", "Tdie\n");
  tree.add("sys/class/hwmon/hwmon0/temp1_input", "50000\n");
  tree.add("sys/class/hwmon/hwmon1/temp1_label", "Tdie\n");
  tree.add("sys/class/hwmon/hwmon1/temp1_input", "60000\n");
  tree.add("sys/class/hwmon/hwmon2/temp3_label", "EDGE\n");
  tree.add("sys/class/hwmon/hwmon2/temp3_input", "70000\n");
  const auto sample = tree.reader().sample();
  ASSERT_TRUE(sample.has_value());
  EXPECT_EQ(sample->sensorCount, 2);
  EXPECT_DOUBLE_EQ(sample->maximumCelsius, 70);
  EXPECT_DOUBLE_EQ(sample->averageCelsius, 62.5);
  EXPECT_EQ(nlohmann::json(*sample).dump(),
            R"({"averageCelsius":62.5,"maximumCelsius":70.0,"sensorCount":2})");
}

TEST(SoCTemperatureTest, OutOfRangeAndForeignReadingsAreIgnored) {
  struct Case {
    const char* label;
    const char* value;
  };
  for (const auto& [label, value] :
       {Case{"Tctl", "0"}, Case{"Tctl", "-5000"}, Case{"Tctl", "150001"}, Case{"Tctl", "nan"},
        Case{"Tctl", "45000x"}, Case{"Tctl", ""}, Case{"Composite", "45000"},
        Case{"fan1", "45000"}}) {
    SensorTree tree;
    tree.add("sys/class/hwmon/hwmon0/temp1_label", label);
    tree.add("sys/class/hwmon/hwmon0/temp1_input", value);
    EXPECT_FALSE(tree.reader().sample().has_value()) << label << " " << value;
  }
  SensorTree edge;
  edge.add("sys/class/hwmon/hwmon0/temp1_label", "Package id 0");
  edge.add("sys/class/hwmon/hwmon0/temp1_input", "150000");
  edge.add("sys/class/hwmon/hwmon0/temp2_input", "90000");  // no label
  const auto sample = edge.reader().sample();
  ASSERT_TRUE(sample.has_value());
  EXPECT_DOUBLE_EQ(sample->maximumCelsius, 150);
  EXPECT_EQ(sample->sensorCount, 1);
}

TEST(SoCTemperatureTest, CPUThermalZonesCountAndOthersDoNot) {
  SensorTree tree;
  tree.add("sys/class/thermal/thermal_zone0/type", "x86_pkg_temp\n");
  tree.add("sys/class/thermal/thermal_zone0/temp", "41500\n");
  tree.add("sys/class/thermal/thermal_zone1/type", "acpitz\n");
  tree.add("sys/class/thermal/thermal_zone1/temp", "99000\n");
  const auto sample = tree.reader().sample();
  ASSERT_TRUE(sample.has_value());
  EXPECT_EQ(sample->sensorCount, 1);
  EXPECT_DOUBLE_EQ(sample->maximumCelsius, 41.5);
}

TEST(SoCTemperatureTest, NoSensorTreeGivesNoSampleAndUnknownState) {
  SensorTree empty;
  EXPECT_FALSE(empty.reader().sample().has_value());
  EXPECT_EQ(empty.reader().thermalState(), "unknown");
}

TEST(SoCTemperatureTest, ThermalStateFollowsTripPoints) {
  struct Case {
    const char* temperature;
    const char* tripType;
    const char* state;
  };
  for (const auto& [temperature, tripType, state] :
       {Case{"40000", "passive", "nominal"}, Case{"80000", "passive", "serious"},
        Case{"80000", "hot", "critical"}, Case{"80000", "critical", "critical"},
        Case{"80000", "active", "nominal"}}) {
    SensorTree tree;
    tree.add("sys/class/thermal/thermal_zone0/type", "acpitz");
    tree.add("sys/class/thermal/thermal_zone0/temp", temperature);
    tree.add("sys/class/thermal/thermal_zone0/trip_point_0_type", tripType);
    tree.add("sys/class/thermal/thermal_zone0/trip_point_0_temp", "75000");
    EXPECT_EQ(tree.reader().thermalState(), state) << temperature << " " << tripType;
  }
}

}  // namespace
}  // namespace vantorick
