/*
 * Checks how temperatures and the thermal state are read from sysfs, using small directory trees
 * instead of the machine's own sensors. A SensorTree writes the files below a temporary root, and
 * its reader() looks for sys/class/hwmon and sys/class/thermal under that root. The sample tests
 * cover which sensors count, which values are accepted and how they are averaged. The state tests
 * compare zone temperatures with trip points, through the reader and through readThermalState(),
 * which takes the thermal directory itself. File values are in millidegrees, while samples are in
 * degrees Celsius.
 */
#include "core/stats/soc_temperature.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <tuple>
#include <vector>

namespace vantorick {
namespace {

namespace fs = std::filesystem;

// A sysfs-shaped fixture tree: {relative file, contents}.
class SensorTree {
 public:
  SensorTree() {
    // mkdtemp replaces the X characters in place with a unique ending, so it needs a writable
    // string, and each tree gets a directory of its own.
    std::string pattern = (fs::temp_directory_path() / "vantorick-sensors-XXXXXX");
    root_ = mkdtemp(pattern.data());
  }
  // Removes the whole tree, so a reader must not be used after the SensorTree it came from is
  // gone.
  ~SensorTree() { fs::remove_all(root_); }
  void add(const std::string& relative, const std::string& contents) {
    const auto file = root_ / relative;
    // An output stream does not create directories, so the parents must exist before the file is
    // opened. Adding the same file again replaces its contents.
    fs::create_directories(file.parent_path());
    std::ofstream(file) << contents;
  }
  SoCTemperatureReader reader() const { return SoCTemperatureReader(root_); }
  fs::path thermal() const { return root_ / "sys/class/thermal"; }
  // A thermal zone with its temperature and trip points (type, temperature), in millidegrees.
  void zone(int index, const std::string& temp,
            const std::vector<std::pair<std::string, long>>& trips) {
    const std::string dir = "sys/class/thermal/thermal_zone" + std::to_string(index) + "/";
    add(dir + "temp", temp + "\n");
    for (std::size_t i = 0; i < trips.size(); ++i) {
      // Trip points are numbered from 0 in list order, each as a pair of files: the first one of
      // zone 1 is thermal_zone1/trip_point_0_type and trip_point_0_temp.
      const auto prefix = dir + "trip_point_" + std::to_string(i) + "_";
      add(prefix + "type", trips[i].first + "\n");
      add(prefix + "temp", std::to_string(trips[i].second) + "\n");
    }
  }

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
  // The two Tdie readings give (50 + 60) / 2 = 55, and with EDGE the average is (55 + 70) / 2 =
  // 62.5. A plain mean of all three readings would be 60. The second Tdie joins the first although
  // its chip has no name file.
  EXPECT_DOUBLE_EQ(sample->averageCelsius, 62.5);
  EXPECT_EQ(nlohmann::json(*sample).dump(),
            R"({"averageCelsius":62.5,"maximumCelsius":70.0,"sensorCount":2,)"
            R"("sensors":["EDGE","k10temp Tdie"]})");
}

// k10temp's Tctl carries an offset on some AMD models: Tdie or the per-CCD readings of the same
// chip are the die where they exist, and the sample names what was read.
TEST(SoCTemperatureTest, K10tempPrefersTdieAndTccdOverTctl) {
  using Inputs = std::vector<std::pair<std::string, std::string>>;  // label, millidegrees
  struct Case {
    const char* what;
    Inputs inputs;
    double maximum;
    std::vector<std::string> sensors;
  };
  // Where a better reading exists, the Tctl value of 77 must not reach the maximum: the two CCDs
  // give 52, not 77. A Tdie that cannot be parsed does not push Tctl out, so the last case falls
  // back to 77.
  const Case cases[] = {
      {"Tctl alone", {{"Tctl", "77000"}}, 77, {"k10temp Tctl"}},
      {"Tdie beside Tctl", {{"Tctl", "77000"}, {"Tdie", "50000"}}, 50, {"k10temp Tdie"}},
      {"CCDs beside Tctl",
       {{"Tctl", "77000"}, {"Tccd1", "52000"}, {"Tccd2", "48000"}},
       52,
       {"k10temp Tccd1", "k10temp Tccd2"}},
      {"unreadable Tdie", {{"Tctl", "77000"}, {"Tdie", "n/a"}}, 77, {"k10temp Tctl"}},
  };
  for (const auto& c : cases) {
    SensorTree tree;
    tree.add("sys/class/hwmon/hwmon0/name", "k10temp\n");
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
      // hwmon inputs are numbered from 1, so the first entry becomes temp1_label and temp1_input.
      const auto prefix = "sys/class/hwmon/hwmon0/temp" + std::to_string(i + 1);
      tree.add(prefix + "_label", c.inputs[i].first + "\n");
      tree.add(prefix + "_input", c.inputs[i].second + "\n");
    }
    const auto sample = tree.reader().sample();
    ASSERT_TRUE(sample.has_value()) << c.what;
    EXPECT_DOUBLE_EQ(sample->maximumCelsius, c.maximum) << c.what;
    EXPECT_EQ(sample->sensors, c.sensors) << c.what;
  }
}

TEST(SoCTemperatureTest, OutOfRangeAndForeignReadingsAreIgnored) {
  struct Case {
    const char* label;
    const char* value;
  };
  // The first six cases have an accepted label and a bad value: zero, negative, just above the
  // limit, not a number, trailing text, empty. The last two have a good value, so only the label
  // can rule them out.
  for (const auto& [label, value] :
       {Case{"Tctl", "0"}, Case{"Tctl", "-5000"}, Case{"Tctl", "150001"}, Case{"Tctl", "nan"},
        Case{"Tctl", "45000x"}, Case{"Tctl", ""}, Case{"Composite", "45000"},
        Case{"fan1", "45000"}}) {
    SensorTree tree;
    tree.add("sys/class/hwmon/hwmon0/temp1_label", label);
    tree.add("sys/class/hwmon/hwmon0/temp1_input", value);
    EXPECT_FALSE(tree.reader().sample().has_value()) << label << " " << value;
  }
  // 150000 is the highest value still accepted, one below the 150001 refused above. The second
  // input is in range but has no label, so the count stays at 1.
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
  // The acpitz zone is hotter on purpose: if it counted, the maximum would be 99 instead of 41.5.
  // Its temperature is left out of the sample only; the thermal state tests below do use acpitz
  // zones.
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
  // The root directory exists but has nothing in it, so both lookups must cope with missing
  // directories.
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
  // The trip point is at 75000 throughout, so 80000 is past it and its type alone decides: passive
  // gives serious, hot and critical give critical, and active is not a reason to slow down.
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

// The one thermal-state rule, used by the statistics and by the autotuner and mining loops.
TEST(SoCTemperatureTest, ThermalStateIsTheWorstZoneAgainstItsTripPoints) {
  using Trips = std::vector<std::pair<std::string, long>>;
  struct Case {
    const char* what;
    std::vector<std::tuple<int, std::string, Trips>> zones;
    ThermalState expected;
  };
  const Trips trips{{"passive", 80000}, {"hot", 95000}, {"critical", 105000}};
  // Reaching a trip point is enough: 80000 against a passive point of 80000 is serious. Trip
  // points at or below zero are ignored, or 50000 would be past them. With two zones the worse one
  // decides, and an unreadable zone is passed over; the result is unknown only when no zone could
  // be read.
  const Case cases[] = {
      {"no zones", {}, ThermalState::unknown},
      {"unreadable temperature", {{0, "n/a", trips}}, ThermalState::unknown},
      {"cool", {{0, "45000", trips}}, ThermalState::nominal},
      {"no trip points", {{0, "99000", {}}}, ThermalState::nominal},
      {"at passive", {{0, "80000", trips}}, ThermalState::serious},
      {"at hot", {{0, "95000", trips}}, ThermalState::critical},
      {"above critical", {{0, "110000", trips}}, ThermalState::critical},
      {"disabled trip point", {{0, "50000", {{"passive", 0}}}}, ThermalState::nominal},
      {"negative trip point", {{0, "50000", {{"hot", -273000}}}}, ThermalState::nominal},
      {"worst of two", {{0, "40000", trips}, {1, "85000", trips}}, ThermalState::serious},
      {"one unreadable, one cool", {{0, "x", trips}, {1, "30000", trips}}, ThermalState::nominal},
  };
  for (const auto& c : cases) {
    SensorTree tree;
    // zone() writes no type file, so the state must not depend on what kind of zone it is.
    for (const auto& [index, temp, zoneTrips] : c.zones) tree.zone(index, temp, zoneTrips);
    EXPECT_EQ(readThermalState(tree.thermal()), c.expected) << c.what;
  }
  // A missing directory gives unknown and must not throw.
  EXPECT_EQ(readThermalState("/nonexistent/thermal"), ThermalState::unknown);
}

}  // namespace
}  // namespace vantorick
