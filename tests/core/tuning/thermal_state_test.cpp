/*
 * Checks how a thermal state is read from a directory of zones by building temporary trees of
 * files and comparing the answer. ThermalTree writes the layout that Linux exposes in sysfs, and
 * readThermalState takes the root as an argument, so no real sensor is involved. A tree must
 * outlive the read, since its destructor deletes the files.
 */
#include "core/tuning/thermal_state.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>

namespace vantorick {
namespace {

namespace fs = std::filesystem;

class ThermalTree {
 public:
  ThermalTree() {
    std::string pattern = fs::temp_directory_path() / "vantorick-thermal-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so the pattern has to be a writable string.
    root_ = mkdtemp(pattern.data());
  }
  ~ThermalTree() { fs::remove_all(root_); }
  // A zone with its temperature and trip points (type, temperature), in millidegrees.
  void zone(int index, const std::string& temp,
            const std::vector<std::pair<std::string, long>>& trips) const {
    const auto dir = root_ / ("thermal_zone" + std::to_string(index));
    fs::create_directories(dir);
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // anything reads it.
    std::ofstream(dir / "temp") << temp << "\n";
    for (std::size_t i = 0; i < trips.size(); ++i) {
      const auto prefix = "trip_point_" + std::to_string(i) + "_";
      std::ofstream(dir / (prefix + "type")) << trips[i].first << "\n";
      std::ofstream(dir / (prefix + "temp")) << trips[i].second << "\n";
    }
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

TEST(ThermalStateTest, WorstZoneAgainstItsTripPoints) {
  struct Case {
    const char* what;
    std::vector<std::tuple<int, std::string, std::vector<std::pair<std::string, long>>>> zones;
    ThermalState expected;
  };
  const std::vector<std::pair<std::string, long>> trips{
      {"passive", 80000}, {"hot", 95000}, {"critical", 105000}};
  // A trip point is reached at its exact value: 80000 gives serious, 95000 critical. A trip
  // temperature of 0 is ignored, or 50000 would count as past it. A zone without a numeric
  // temperature is skipped as long as another one can be read.
  const Case cases[] = {
      {"no zones", {}, ThermalState::unknown},
      {"unreadable temperature", {{0, "n/a", trips}}, ThermalState::unknown},
      {"cool", {{0, "45000", trips}}, ThermalState::nominal},
      {"no trip points", {{0, "99000", {}}}, ThermalState::nominal},
      {"at passive", {{0, "80000", trips}}, ThermalState::serious},
      {"at hot", {{0, "95000", trips}}, ThermalState::critical},
      {"above critical", {{0, "110000", trips}}, ThermalState::critical},
      {"disabled trip point", {{0, "50000", {{"passive", 0}}}}, ThermalState::nominal},
      {"worst of two", {{0, "40000", trips}, {1, "85000", trips}}, ThermalState::serious},
      {"one unreadable, one cool", {{0, "x", trips}, {1, "30000", trips}}, ThermalState::nominal},
  };
  for (const auto& c : cases) {
    // A new tree per case keeps zones of an earlier case out of the result.
    const ThermalTree tree;
    for (const auto& [index, temp, zoneTrips] : c.zones) tree.zone(index, temp, zoneTrips);
    EXPECT_EQ(readThermalState(tree.root()), c.expected) << c.what;
  }
  EXPECT_EQ(readThermalState("/nonexistent/thermal"), ThermalState::unknown);
}

}  // namespace
}  // namespace vantorick
