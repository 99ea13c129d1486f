// CPU reference throughput, next to libsodium's Blake2b on the same inputs in the same run.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <random>

#include "bench_check.hpp"
#include "core/pow/autolykos.hpp"
#include "core/pow/blake2b256.hpp"
#include "core/common/bytes.hpp"

namespace {

using vantorick::Bytes;

// The fixed seed gives both Blake2b benchmarks identical starting bytes for a given size.
Bytes randomInput(std::size_t size) {
  std::mt19937_64 rng(42);
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

void BM_Blake2b256(benchmark::State& state) {
  Bytes input = randomInput(static_cast<std::size_t>(state.range(0)));
  // A return of 1 means the library was already initialised, so only a negative value is a
  // failure.
  if (sodium_init() < 0) {
    state.SkipWithError("sodium_init failed");
    return;
  }
  std::uint8_t expected[32];
  // No key and a 32-byte output length select plain Blake2b-256, the digest ours must equal. The
  // comparison runs once, before the timed loop.
  crypto_generichash(expected, sizeof expected, input.data(), input.size(), nullptr, 0);
  const auto first = vantorick::Blake2b256::hash(input);
  if (!std::equal(first.begin(), first.end(), expected)) {
    vantorick::bench::fail(state, "digest differs from libsodium's");
    return;
  }
  for (auto _ : state) {
    auto digest = vantorick::Blake2b256::hash(input);
    benchmark::DoNotOptimize(digest);
    input[0] = digest[0];  // chain the runs so none can be skipped
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// Blake2b works on 128-byte blocks: 8200 bytes take 65 of them, which shows bulk speed, while 40
// bytes fit in one, where the cost per call weighs most.
BENCHMARK(BM_Blake2b256)->Arg(8200)->Arg(40);

void BM_LibsodiumBlake2b(benchmark::State& state) {
  if (sodium_init() < 0) {
    state.SkipWithError("sodium_init failed");
    return;
  }
  Bytes input = randomInput(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::uint8_t digest[32];
    crypto_generichash(digest, sizeof digest, input.data(), input.size(), nullptr, 0);
    benchmark::DoNotOptimize(digest);
    // The same chaining as in BM_Blake2b256, so that the two loops differ only in the hash they
    // call.
    input[0] = digest[0];
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_LibsodiumBlake2b)->Arg(8200)->Arg(40);

void BM_Hit(benchmark::State& state) {
  const Bytes message =
      *vantorick::bytesFromHex("548c3e602a8f36f8f2738f5f643b02425038044d98543a51cabaa9785e7e864f");
  Bytes nonce(8, 0);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    ++counter;
    // The counter is written big-endian into the existing buffer, so every iteration hashes a new
    // nonce without allocating one.
    for (int i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    benchmark::DoNotOptimize(vantorick::AutolykosV2::hit(message, nonce, 614400));
  }
  state.counters["hits_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Hit);

}  // namespace
