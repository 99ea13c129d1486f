/*
 * Checks how arguments become a command, options with values and flags, and the exact message for
 * input that is refused. The parser knows no option names: a "--word" followed by something that
 * can be a value becomes an option, otherwise a flag. validateOptions then compares the result
 * with the names a command accepts, and the integer accessors convert and range-check values when
 * they are asked for.
 */
#include "cli/command_line.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "cli/cli_error.hpp"

namespace vantorick {
namespace {

ParsedCommandLine parse(std::vector<std::string> arguments) {
  return parseCommandLine(arguments);
}

// Returns the description of a CLIError, or "no error" when the call returns normally. Another
// exception type passes through and fails the test.
std::string failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const CLIError& error) {
    return error.description();
  }
  return "no error";
}

TEST(CommandLineTest, SplitsValuesAndFlags) {
  // "-5" is taken as a value because it starts with a single dash; "--json" is followed by another
  // "--word" and so becomes a flag.
  const auto parsed = parse({"benchmark", "--height", "-5", "--json", "--duration", "3", "--x"});
  EXPECT_EQ(parsed.command, "benchmark");
  EXPECT_EQ(parsed.options.at("height"), "-5");
  EXPECT_EQ(parsed.options.at("duration"), "3");
  EXPECT_EQ(parsed.flags, (NameSet{"json", "x"}));
  // A value may be empty; a following "--word" is never a value.
  const auto empty = parse({"mine", "--worker", "", "--a", "--b"});
  EXPECT_EQ(empty.options.at("worker"), "");
  EXPECT_EQ(empty.flags, (NameSet{"a", "b"}));
}

TEST(CommandLineTest, SplitFailures) {
  EXPECT_EQ(failure([] { parse({}); }), "missing command");
  EXPECT_EQ(failure([] { parse({"devices", "pool"}); }), "invalid argument: pool");
  EXPECT_EQ(failure([] { parse({"devices", "--"}); }), "invalid argument: --");
  EXPECT_EQ(failure([] { parse({"devices", "-json"}); }), "invalid argument: -json");
  EXPECT_EQ(failure([] {
              parse({"devices", "--json", "--json"});
            }),
            "invalid argument: duplicate option --json");
  // The first --height has a value and the second has none, so the duplicate check must span
  // options and flags.
  EXPECT_EQ(failure([] {
              parse({"b", "--height", "1", "--height"});
            }),
            "invalid argument: duplicate option --height");
}

TEST(CommandLineTest, ValidateReportsFlagsFirstThenAlphabetically) {
  const NameSet values{"height", "duration"};
  const NameSet flags{"json"};
  const auto check = [&](std::vector<std::string> args) {
    return failure([&] { validateOptions(values, flags, parse(args)); });
  };
  EXPECT_EQ(check({"c", "--height", "1", "--json"}), "no error");
  // --zeta and --alpha have no value and count as flags, --beta is an option; alpha sorts first
  // among the flags.
  EXPECT_EQ(check({"c", "--zeta", "--alpha", "--beta", "x"}), "invalid argument: --alpha");
  // An unknown flag is reported ahead of an unknown option, though beta sorts before zeta.
  EXPECT_EQ(check({"c", "--beta", "x", "--zeta"}), "invalid argument: --zeta");
  // Without a value --height was parsed as a flag, but its name is known to take one, so the
  // message differs from that for an unknown name.
  EXPECT_EQ(check({"c", "--height"}), "missing required option --height value");
  EXPECT_EQ(check({"c", "--json", "yes"}), "invalid argument: --json does not take a value");
  EXPECT_EQ(check({"c", "--omega", "1", "--beta", "2"}), "invalid argument: --beta");
}

TEST(CommandLineTest, IntegerParsing) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  // The limits of int64 are accepted and one past the maximum gives nullopt instead of wrapping.
  // One sign is allowed; spaces, hex and exponents are refused, while leading zeros stay decimal.
  const Case cases[] = {
      {"0", 0},
      {"+7", 7},
      {"-5", -5},
      {"9223372036854775807", 9223372036854775807LL},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"007", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(parseInteger(c.text), c.value) << '"' << c.text << '"';
}

TEST(CommandLineTest, IntegerOptionsReportRangeAndParseFailures) {
  const auto parsed = parse({"c", "--a", "abc", "--b", "11", "--c", "-3", "--d", "10"});
  EXPECT_EQ(parsed.integerOption("missing", 42, 0, 100), 42);
  // The upper bound is inclusive: 10 passes in 0...10, while 11 below is refused.
  EXPECT_EQ(parsed.integerOption("d", 0, 0, 10), 10);
  EXPECT_EQ(failure([&] { parsed.integerOption("a", 0, 0, 10); }), "invalid argument: --a abc");
  EXPECT_EQ(failure([&] { parsed.integerOption("b", 0, 0, 10); }),
            "invalid argument: --b must be in 0...10");
  EXPECT_EQ(parsed.optionalIntegerOption("missing", 0, 1), std::nullopt);
  EXPECT_EQ(parsed.optionalIntegerOption("c", -3, 3), -3);
  // The same text "abc" gives the range message here, whereas integerOption quotes the bad value.
  EXPECT_EQ(failure([&] { parsed.optionalIntegerOption("a", 0, 10); }),
            "invalid argument: --a must be in 0...10");
  EXPECT_EQ(failure([&] { parsed.requiredOption("missing"); }),
            "missing required option --missing");
  EXPECT_TRUE(parse({"c", "--json"}).hasFlag("json"));
}

}  // namespace
}  // namespace vantorick
