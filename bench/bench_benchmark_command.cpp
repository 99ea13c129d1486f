// The benchmark command's loop, verification and statistics against the bare search kernel
// (BM_Search at the same table size, measured in the same run).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "bench_check.hpp"
#include "cli/entry.hpp"

namespace vantorick {
namespace {

void BM_BenchmarkCommand(benchmark::State& state) {
  double hashrate = 0;
  for (auto _ : state) {
    std::ostringstream out, err;
    const std::vector<std::string> arguments{"benchmark",
                                             "--table-size",
                                             "16777216",
                                             "--dataset-kernel",
                                             "baseline",
                                             "--autotune",
                                             "off",
                                             "--duration",
                                             "30",
                                             "--json",
                                             "--api-bind",
                                             "127.0.0.1:0",
                                             "--search-pipeline-depth",
                                             std::to_string(state.range(0))};
    if (run(arguments, out, err) != 0) {
      bench::fail(state, err.str());
      return;
    }
    hashrate = nlohmann::json::parse(out.str())["averageHashrate"].get<double>();
  }
  state.counters["nonces_per_second"] = hashrate;
}

// Argument: the search pipeline depth (2 is the default configuration's).
BENCHMARK(BM_BenchmarkCommand)
    ->Arg(2)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vantorick
