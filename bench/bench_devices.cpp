// What running several devices together costs: the benchmark command on two devices at once
// against the same command on one of them alone, in the same run. On PoCL
// (POCL_DEVICES="pthread pthread") both devices share this machine's cores, so the two-device
// total can at best equal the one-device rate; the ratio shows what the orchestration loses.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "bench_check.hpp"
#include "cli/entry.hpp"
#include "core/gpu/opencl/device.hpp"

namespace vantorick {
namespace {

// The benchmark command's JSON result on `devices`, or nothing after reporting the failure.
std::optional<nlohmann::json> benchmarkOn(benchmark::State& state, const std::string& devices,
                                          std::int64_t seconds) {
  std::ostringstream out, err;
  const std::vector<std::string> arguments{"benchmark",
                                           "--devices",
                                           devices,
                                           "--table-size",
                                           "1048576",
                                           "--dataset-kernel",
                                           "baseline",
                                           "--autotune",
                                           "off",
                                           "--duration",
                                           std::to_string(seconds),
                                           "--json",
                                           "--api-bind",
                                           "127.0.0.1:0"};
  if (run(arguments, out, err) != 0) {
    bench::fail(state, "benchmark --devices " + devices + ": " + err.str());
    return std::nullopt;
  }
  const auto document = nlohmann::json::parse(out.str());
  for (const auto& device : document["devices"]) {
    if (!device["error"].is_null()) {
      bench::fail(state, "device " + device["index"].dump() + ": " + device["error"].dump());
      return std::nullopt;
    }
  }
  return document;
}

// One device alone before, between and after the pairs, so that a change in the machine's other
// load during the run weighs on the reference as on the pairs.
void BM_TwoDevicesTogether(benchmark::State& state) {
  const auto count = gpu::allDevices().size();
  if (count < 2) {
    state.SkipWithError(("needs two OpenCL devices, found " + std::to_string(count) +
                         ": run with POCL_DEVICES=\"pthread pthread\"")
                            .c_str());
    return;
  }
  const std::int64_t seconds = state.range(0);
  const std::int64_t pairs = state.range(1);
  double alone = 0, together = 0, first = 0, second = 0;
  for (auto _ : state) {
    alone = together = first = second = 0;
    for (std::int64_t i = 0; i <= pairs; ++i) {
      const auto one = benchmarkOn(state, "0", seconds);
      if (!one) return;
      alone += (*one)["averageHashrate"].get<double>() / static_cast<double>(pairs + 1);
      if (i == pairs) break;
      const auto two = benchmarkOn(state, "0,1", seconds);
      if (!two) return;
      const double share = 1 / static_cast<double>(pairs);
      together += (*two)["averageHashrate"].get<double>() * share;
      first += (*two)["devices"][0]["averageHashrate"].get<double>() * share;
      second += (*two)["devices"][1]["averageHashrate"].get<double>() * share;
    }
  }
  state.counters["one_device_nonces_per_second"] = alone;
  state.counters["two_devices_nonces_per_second"] = together;
  state.counters["device0_nonces_per_second"] = first;
  state.counters["device1_nonces_per_second"] = second;
  // Target: at least 0.9.
  state.counters["two_devices_over_one"] = alone > 0 ? together / alone : 0;
}

// Arguments: the seconds each benchmark command searches, and the number of two-device runs
// (one more one-device run surrounds them).
BENCHMARK(BM_TwoDevicesTogether)
    ->Args({15, 2})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vantorick
