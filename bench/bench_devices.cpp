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

// One device alone before and after the pair, so that a change in the machine's other load
// during the run weighs on the reference as on the pair.
void BM_TwoDevicesTogether(benchmark::State& state) {
  const auto count = gpu::allDevices().size();
  if (count < 2) {
    state.SkipWithError(("needs two OpenCL devices, found " + std::to_string(count) +
                         ": run with POCL_DEVICES=\"pthread pthread\"")
                            .c_str());
    return;
  }
  const std::int64_t seconds = state.range(0);
  double alone = 0, together = 0, first = 0, second = 0;
  for (auto _ : state) {
    const auto before = benchmarkOn(state, "0", seconds);
    if (!before) return;
    const auto pair = benchmarkOn(state, "0,1", seconds);
    if (!pair) return;
    const auto after = benchmarkOn(state, "0", seconds);
    if (!after) return;
    alone =
        ((*before)["averageHashrate"].get<double>() + (*after)["averageHashrate"].get<double>()) /
        2;
    together = (*pair)["averageHashrate"].get<double>();
    first = (*pair)["devices"][0]["averageHashrate"].get<double>();
    second = (*pair)["devices"][1]["averageHashrate"].get<double>();
  }
  state.counters["one_device_nonces_per_second"] = alone;
  state.counters["two_devices_nonces_per_second"] = together;
  state.counters["device0_nonces_per_second"] = first;
  state.counters["device1_nonces_per_second"] = second;
  // Target: at least 0.9.
  state.counters["two_devices_over_one"] = alone > 0 ? together / alone : 0;
}

// Argument: the seconds each benchmark command searches.
BENCHMARK(BM_TwoDevicesTogether)->Arg(15)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vantorick
