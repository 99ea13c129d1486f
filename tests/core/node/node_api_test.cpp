/*
 * Covers the text side of talking to a node: parsing a mining candidate and the node's info,
 * wording its errors, writing a solution body and converting between wallet addresses and public
 * keys. A candidate body is built from fixed message and key strings around a variable target,
 * then must either parse without losing a digit or throw a NodeError that names the bad field.
 * Text taken from a node is checked for length, so a huge answer cannot produce a huge message.
 */
#include "core/node/node_api.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantorick {
namespace {

const std::string kMessage = "a839f447fe6c347da445d3e0ae0892a36037dfb454d69a858a66b3c0f952f19f";
const std::string kKey = "035a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";
// 2^238 + 1: a double keeps 2^238 only.
const std::string kTarget =
    "441711766194596082395824375185729628956870974218904739530401550323154945";

// The target goes in as raw JSON, so a caller can pass a number, a quoted string or an object.
std::string candidateWith(const std::string& b) {
  return "{\"msg\":\"" + kMessage + "\",\"b\":" + b + ",\"h\":614400,\"pk\":\"" + kKey + "\"}";
}

TEST(NodeAPITest, ACandidateKeepsEveryDigitOfItsTarget) {
  const auto candidate = parseNodeCandidate(candidateWith(kTarget));
  UInt256::Limbs limbs{};
  // Limb 0 holds the highest 32 bits and limb 7 the lowest, so the added 1 lands in limb 7, where
  // a rounded target would show 0.
  limbs[0] = 0x4000;  // 2^238 = 2^(224 + 14)
  limbs[7] = 1;
  EXPECT_EQ(candidate.target, UInt256(limbs));
  EXPECT_EQ(hex(candidate.message), kMessage);
  EXPECT_EQ(hex(candidate.publicKey), kKey);
  EXPECT_EQ(candidate.height, 614400);
  // A small target arrives as an ordinary integer, the largest one as 78 digits.
  EXPECT_EQ(parseNodeCandidate(candidateWith("7")).target, UInt256::fromUInt64(7));
  // This is 2^256 - 1, the last value that fits; one more is refused in the table of malformed
  // candidates.
  EXPECT_EQ(parseNodeCandidate(candidateWith("11579208923731619542357098500868790785326998466564"
                                             "0564039457584007913129639935"))
                .target,
            UInt256::max());
}

TEST(NodeAPITest, MalformedCandidatesNameTheirFaultInBoundedWords) {
  const std::string huge = "{\"msg\":\"" + std::string(100000, 'a') + "\"}";
  // The rows separate faults that look alike: zero, negative, fractional, quoted and too large
  // targets. The key starting with 04 keeps its 33 bytes and fails on its prefix alone, and the
  // candidate cut to 60 characters ends inside the message string. When several fields are absent,
  // as in the row with only a target, the message is the one named.
  const std::pair<std::string, std::string> cases[] = {
      {candidateWith(std::string(80, '9')), "\"b\" is not a whole number below 2^256"},
      {candidateWith(
           "115792089237316195423570985008687907853269984665640564039457584007913129639936"),
       "\"b\" is not a whole number below 2^256"},
      {candidateWith("0"), "\"b\" is 0"},
      {candidateWith("-5"), "\"b\" is not a whole number"},
      {candidateWith("1.5e70"), "\"b\" is not a whole number"},
      {candidateWith("\"12345\""), "\"b\" is not a whole number"},
      {candidateWith("{\"b\":1}"), "\"b\" is not a whole number"},
      {"{\"msg\":\"" + kMessage + "\",\"h\":1,\"pk\":\"" + kKey + "\"}", "has no \"b\""},
      {"{\"msg\":\"" + kMessage + "\",\"b\":1,\"pk\":\"" + kKey + "\"}", "has no \"h\""},
      {"{\"msg\":\"" + kMessage + "\",\"b\":1,\"h\":-1,\"pk\":\"" + kKey + "\"}",
       "\"h\" is not a height"},
      {"{\"msg\":\"abcd\",\"b\":1,\"h\":1,\"pk\":\"" + kKey + "\"}", "\"msg\" is not 32 bytes"},
      {"{\"msg\":\"" + kMessage + "\",\"b\":1,\"h\":1,\"pk\":\"04" + kKey.substr(2) + "\"}",
       "\"pk\" is not a 33-byte compressed key"},
      {"{\"b\":1}", "has no \"msg\""},
      {"<html>It works!</html>", "is not JSON"},
      {candidateWith(kTarget).substr(0, 60), "is not JSON"},
      {"[1,2]", "is not a JSON object"},
      {huge, "\"msg\" is not 32 bytes"},
  };
  for (const auto& [body, fault] : cases) {
    // Cuts the trace so that the body of 100000 letters does not flood a failure report.
    SCOPED_TRACE(body.substr(0, 120));
    try {
      parseNodeCandidate(body);
      ADD_FAILURE() << "parsed";
    } catch (const NodeError& error) {
      // Only a part of the description is compared, since it may carry more words around the
      // fault.
      EXPECT_NE(error.description().find(fault), std::string::npos) << error.description();
      EXPECT_LT(error.description().size(), 400u);
      EXPECT_EQ(error.cause(), DisconnectCause::protocol);
    }
  }
}

TEST(NodeAPITest, InfoWarnsWhileTheNodeIsBehindOrNotMining) {
  struct Case {
    std::string body;
    std::optional<std::string> network;
    std::optional<std::string> warning;
  };
  // Full blocks behind the headers (7 of 10) give the sync warning even while mining, and a null
  // full height gets its own wording. Fields that are absent warn of nothing: the last row has
  // neither heights nor a mining flag.
  const Case cases[] = {
      {R"({"network":"mainnet","fullHeight":10,"headersHeight":10,"isMining":true})", "mainnet",
       std::nullopt},
      {R"({"network":"testnet","fullHeight":7,"headersHeight":10,"isMining":true})", "testnet",
       "node not synced (blocks 7 of 10)"},
      {R"({"fullHeight":null,"headersHeight":10})", std::nullopt,
       "node not synced (no full blocks yet)"},
      {R"({"fullHeight":10,"headersHeight":10,"isMining":false})", std::nullopt,
       "node not mining (isMining is false)"},
      {R"({"name":"old node"})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto info = parseNodeInfo(c.body);
    EXPECT_EQ(info.network, c.network);
    EXPECT_EQ(nodeInfoWarning(info), c.warning);
  }
  // Info that breaks off mid-object throws, unlike info that merely lacks fields.
  EXPECT_THROW(parseNodeInfo("{\"network\":"), NodeError);
}

TEST(NodeAPITest, TheNodesReasonIsQuotedBoundedAndPrintable) {
  EXPECT_EQ(nodeErrorText(R"({"error":400,"reason":"Bad Request","detail":"Invalid nonce"})"),
            "Bad Request: Invalid nonce");
  EXPECT_EQ(nodeErrorText(R"({"detail":"only detail"})"), "only detail");
  // Neither the control byte nor the trailing newline reaches the quoted text.
  EXPECT_EQ(nodeErrorText("plain\x01 text\n"), "plain text");
  EXPECT_EQ(nodeErrorText(""), "no reason given");
  const std::string text = nodeErrorText("{\"reason\":\"" + std::string(5000, 'r') + "\"}");
  // A reason of 5000 letters must come back cut, with at most ten characters beyond the limit.
  EXPECT_LE(text.size(), kNodeTextLimit + 10);
  EXPECT_EQ(nodeSolutionBody(0x0123456789abcdefULL), R"({"n":"0123456789abcdef"})");
  // The nonce is padded to 16 hex digits, so even 1 is written with its leading zeros.
  EXPECT_EQ(nodeSolutionBody(1), R"({"n":"0000000000000001"})");
}

TEST(NodeAPITest, AWalletsKeyAndItsAddressGoBothWays) {
  const std::string wallet = "9fRAWhdxEsTcdb8PhGNrZfwqa65zfkuYHAMmkQLcic1gdLSV5vA";
  const auto key = publicKeyOfAddress(wallet, ErgoNetwork::mainnet);
  // Stops the test here on failure, because the lines below dereference the key.
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 33u);
  EXPECT_EQ(addressOfPublicKey(*key, ErgoNetwork::mainnet), wallet);
  // An address belongs to one network: the same text is refused for the other, while the key
  // itself can be written as an address of either.
  EXPECT_FALSE(publicKeyOfAddress(wallet, ErgoNetwork::testnet));
  const auto testnetAddress = addressOfPublicKey(*key, ErgoNetwork::testnet);
  EXPECT_TRUE(ErgoAddress::isPlausible(testnetAddress, ErgoNetwork::testnet));
  EXPECT_EQ(publicKeyOfAddress(testnetAddress, ErgoNetwork::testnet), key);
  EXPECT_FALSE(publicKeyOfAddress("not an address", ErgoNetwork::mainnet));
}

}  // namespace
}  // namespace vantorick
