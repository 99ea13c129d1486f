// The benchmark runner: Google Benchmark's own main, except that a benchmark whose result
// was wrong (bench::fail) makes the exit status 1.
#include <benchmark/benchmark.h>

#include "bench_check.hpp"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return vantorick::bench::anyFailed() ? 1 : 0;
}
