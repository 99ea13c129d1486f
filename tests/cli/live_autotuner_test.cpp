#include "cli/live_autotuner.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "tuning_fakes.hpp"

namespace vantorick {
namespace {

using Config = MetalExecutionConfiguration;
using Overrides = MetalExecutionOverrides;
using testing_support::ManualClock;
using testing_support::ScriptedBackend;
using testing_support::SetThermal;

// Everything fixed except the parameters named.
Overrides fixedExcept(std::initializer_list<std::string_view> tuned) {
  Overrides fixed{128, 256, 262144, 65536, 2097152, 1048576, 2, 2};
  for (const auto& parameter : executionParameters()) {
    for (const auto name : tuned) {
      if (parameter.key == name) fixed.*parameter.override = std::nullopt;
    }
  }
  return fixed;
}

struct Harness {
  ManualClock clock;
  SetThermal thermal;
  ScriptedBackend backend{clock};
  std::ostringstream progress;

  LiveMetalAutotuner tuner(PerformanceProfile profile, const Overrides& fixed,
                           double budgetSeconds = 1000) {
    GPUArchitectureFingerprint fingerprint = GPUArchitectureFingerprint::make(
        "Scripted GPU", "scripted1", std::nullopt, std::nullopt, 32, 1024, 32, 1024, "os");
    return LiveMetalAutotuner(
        {profile, fixed, WorkloadKernels{},
         AutotuningBudget(std::chrono::duration<double>(budgetSeconds), clock.now()), fingerprint,
         fixed.applying(Config::safeFallback(profile))},
        backend, clock, thermal, progress);
  }
  std::vector<std::int64_t> measured(std::int64_t Config::*field) const {
    std::vector<std::int64_t> values;
    for (const auto& call : backend.calls) values.push_back(call.configuration.*field);
    return values;
  }
};

template <typename Call>
std::string errorOf(Call&& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

TEST(LiveAutotunerTest, BaselineCandidateCandidateBaselineAndAdoptionMovesTheBaseline) {
  Harness h;
  h.backend.score = [](AutotuneMeasurement, const Config& c) {
    return static_cast<double>(c.batchNonces);
  };
  const auto outcome = h.tuner(PerformanceProfile::efficiency, fixedExcept({"batch_nonces"})).run();
  // 131072 loses to the fallback 262144, which equals itself (skipped); 524288 wins.
  EXPECT_EQ(
      h.measured(&Config::batchNonces),
      (std::vector<std::int64_t>{262144, 131072, 131072, 262144, 262144, 524288, 524288, 262144}));
  for (const auto& call : h.backend.calls) EXPECT_EQ(call.kind, AutotuneMeasurement::search);
  EXPECT_EQ(outcome.configuration.batchNonces, 524288);
  const Measurements expected{
      {"batch_nonces.131072.baseline", 262144},
      {"batch_nonces.131072.candidate", 131072},
      {"batch_nonces.131072.ratio", 0.5},
      {"batch_nonces.524288.baseline", 262144},
      {"batch_nonces.524288.candidate", 524288},
      {"batch_nonces.524288.ratio", 2},
      {"autotune.complete", 1},
      {"autotune.elapsed_seconds", 8},
  };
  EXPECT_EQ(outcome.measurements, expected);
  EXPECT_EQ(h.progress.str(),
            "autotune batch_nonces=131072: baseline 262144 (batch_nonces=262144), candidate "
            "131072, not adopted\n"
            "autotune batch_nonces=524288: baseline 262144 (batch_nonces=262144), candidate "
            "524288, adopted\n");
}

TEST(LiveAutotunerTest, LaterParametersAreMeasuredAgainstTheAdoptedValue) {
  Harness h;
  const auto outcome =
      h.tuner(PerformanceProfile::peak, fixedExcept({"batch_nonces", "search_pipeline_depth"}))
          .run();
  EXPECT_EQ(outcome.configuration.batchNonces, 4194304);
  // Depth scores differ by less than 2 % at this batch size: nothing moves.
  EXPECT_EQ(outcome.configuration.searchPipelineDepth, 2);
  const auto batches = h.measured(&Config::batchNonces);
  // Three batch candidates differ from 1048576 (12 measurements), three depths from 2.
  ASSERT_EQ(batches.size(), 24u);
  for (std::size_t i = 12; i < batches.size(); ++i) EXPECT_EQ(batches[i], 4194304) << i;
  EXPECT_EQ(outcome.measurements.count("search_pipeline_depth.2.ratio"), 0u);
  EXPECT_EQ(outcome.measurements.count("search_pipeline_depth.4.ratio"), 1u);
}

TEST(LiveAutotunerTest, FixedParametersAreNeverMeasuredAndEachStepUsesItsMeasurement) {
  struct Case {
    std::string_view parameter;
    AutotuneMeasurement kind;
    std::size_t candidatesDiffering;  // against the efficiency fallback
  };
  const Case cases[] = {
      {"dataset_threadgroup_size", AutotuneMeasurement::build, 3},  // 32, 64, 128
      {"build_chunk_elements", AutotuneMeasurement::build, 3},
      {"build_pipeline_depth", AutotuneMeasurement::build, 3},
      {"search_threadgroup_size", AutotuneMeasurement::search, 2},  // 64, 256
      {"batch_nonces", AutotuneMeasurement::search, 2},
      {"search_pipeline_depth", AutotuneMeasurement::search, 3},
      {"prefetch_chunk_elements", AutotuneMeasurement::prefetch, 3},
      {"prebuild_batch_nonces", AutotuneMeasurement::overlap, 2},
  };
  for (const auto& c : cases) {
    Harness h;
    const Overrides fixed = fixedExcept({c.parameter});
    const auto outcome = h.tuner(PerformanceProfile::efficiency, fixed).run();
    EXPECT_EQ(h.backend.calls.size(), 4 * c.candidatesDiffering) << c.parameter;
    for (const auto& call : h.backend.calls) {
      EXPECT_EQ(call.kind, c.kind) << c.parameter;
      for (const auto& parameter : executionParameters()) {
        if (parameter.key == c.parameter) continue;
        EXPECT_EQ(call.configuration.*parameter.field, *(fixed.*parameter.override))
            << c.parameter << " changed " << parameter.key;
      }
    }
    for (const auto& [key, value] : outcome.measurements) {
      EXPECT_TRUE(key.starts_with(std::string(c.parameter) + ".") || key.starts_with("autotune."))
          << key;
    }
  }
}

TEST(LiveAutotunerTest, AllFixedMeasuresNothing) {
  Harness h;
  const Overrides fixed{64, 64, 4096, 4096, 65536, 65536, 1, 1};
  const auto outcome = h.tuner(PerformanceProfile::peak, fixed).run();
  EXPECT_TRUE(h.backend.calls.empty());
  EXPECT_EQ(outcome.configuration, fixed.applying({}));
  EXPECT_EQ(outcome.measurements,
            (Measurements{{"autotune.complete", 1.0}, {"autotune.elapsed_seconds", 0.0}}));
}

TEST(LiveAutotunerTest, BudgetExpiryMidRunGivesThePartialOutcome) {
  Harness h;
  h.backend.secondsPerMeasurement = 10;
  h.backend.score = [](AutotuneMeasurement, const Config& c) {
    return static_cast<double>(c.batchNonces);
  };
  // 45 s: four measurements of 131072 (not adopted) take 40 s; the fifth starts at 40 s and
  // the sixth finds the budget spent.
  const auto outcome = h.tuner(PerformanceProfile::efficiency,
                               fixedExcept({"batch_nonces", "search_pipeline_depth"}), 45)
                           .run();
  EXPECT_EQ(h.backend.calls.size(), 5u);
  EXPECT_EQ(outcome.configuration.batchNonces, 262144);
  EXPECT_EQ(outcome.measurements.at("budget_expired"), 1.0);
  EXPECT_EQ(outcome.measurements.at("autotune.complete"), 0.0);
  EXPECT_EQ(outcome.measurements.at("autotune.elapsed_seconds"), 50.0);
  EXPECT_EQ(outcome.measurements.count("batch_nonces.131072.ratio"), 1u);
  EXPECT_EQ(outcome.measurements.count("batch_nonces.524288.ratio"), 0u);
}

TEST(LiveAutotunerTest, BudgetExpiryAfterAnAdoptionKeepsIt) {
  Harness h;
  h.backend.secondsPerMeasurement = 10;
  // Adopts 524288 after eight measurements, then the depth step runs out of time.
  const auto outcome = h.tuner(PerformanceProfile::efficiency,
                               fixedExcept({"batch_nonces", "search_pipeline_depth"}), 85)
                           .run();
  EXPECT_EQ(outcome.configuration.batchNonces, 524288);
  EXPECT_EQ(outcome.measurements.at("budget_expired"), 1.0);
}

TEST(LiveAutotunerTest, SeriousOrCriticalThermalStateStopsTheRun) {
  for (const auto& [state, text] :
       {std::pair{ThermalState::serious, "2"}, std::pair{ThermalState::critical, "3"}}) {
    Harness h;
    h.backend.beforeScore = [&h, state = state](std::size_t n) {
      if (n == 2) h.thermal.state = state;
    };
    EXPECT_EQ(errorOf([&] { h.tuner(PerformanceProfile::efficiency, {}).run(); }),
              std::string("autotuning stopped at thermal state ") + text);
    EXPECT_EQ(h.backend.calls.size(), 2u);
  }
  for (const auto state : {ThermalState::fair, ThermalState::unknown}) {
    Harness h;
    h.thermal.state = state;
    EXPECT_NO_THROW(h.tuner(PerformanceProfile::efficiency, fixedExcept({"batch_nonces"})).run());
    EXPECT_EQ(h.backend.calls.size(), 8u);
  }
}

TEST(LiveAutotunerTest, ConsensusMismatchAndOtherFailuresEndTheRun) {
  Harness h;
  h.backend.beforeScore = [](std::size_t n) {
    if (n == 3) throw LiveAutotuneError::consensusMismatch();
  };
  EXPECT_EQ(errorOf([&] { h.tuner(PerformanceProfile::efficiency, {}).run(); }),
            "an autotuning candidate failed the Metal/CPU consensus check");
  EXPECT_EQ(h.backend.calls.size(), 3u);

  Harness invalid;
  invalid.backend.beforeScore = [](std::size_t) {
    throw LiveAutotuneError::invalidMeasurement("prefetch did not start");
  };
  EXPECT_EQ(errorOf([&] { invalid.tuner(PerformanceProfile::peak, {}).run(); }),
            "autotuning measurement invalid: prefetch did not start");
}

TEST(LiveAutotunerTest, ZeroScoresAreNotAdoptedAndLeaveNoInfiniteRatio) {
  Harness h;
  // The baseline's window shows no progress; the candidate's does.
  h.backend.score = [](AutotuneMeasurement, const Config& c) {
    return c.prebuildBatchNonces == 65536 ? 0.0 : 100.0;
  };
  const auto outcome =
      h.tuner(PerformanceProfile::efficiency, fixedExcept({"prebuild_batch_nonces"})).run();
  EXPECT_EQ(outcome.configuration.prebuildBatchNonces, 65536);
  EXPECT_EQ(outcome.measurements.at("prebuild_batch_nonces.32768.baseline"), 0.0);
  EXPECT_EQ(outcome.measurements.at("prebuild_batch_nonces.32768.candidate"), 100.0);
  EXPECT_EQ(outcome.measurements.count("prebuild_batch_nonces.32768.ratio"), 0u);
  EXPECT_EQ(outcome.measurements.at("autotune.complete"), 1.0);
}

TEST(LiveAutotunerTest, ErrorTexts) {
  EXPECT_STREQ(LiveAutotuneError::budgetExpired().what(), "autotuning budget expired");
  EXPECT_STREQ(LiveAutotuneError::thermalState(ThermalState::critical).what(),
               "autotuning stopped at thermal state 3");
}

}  // namespace
}  // namespace vantorick
