// The handshake record as the relay reads it.

#include <gtest/gtest.h>

#include "TunnelCore/Handshake.h"

namespace veltrune {
namespace {

TEST(HandshakeTest, ExactJsonBytes) {
  EXPECT_EQ(*encodeHandshakeJson(makeHandshake("tok-1", "10.66.0.2", 42)),
            R"({"identity":"tok-1","internal_ip":"10.66.0.2","cluster_id":42,"email":"","goos":"iphone","goarch":""})");
  // Escaping and the full unsigned 32-bit range.
  EXPECT_EQ(*encodeHandshakeJson(makeHandshake("a\"b/c\\d", "10.0.0.1", 4294967295)),
            R"({"identity":"a\"b/c\\d","internal_ip":"10.0.0.1","cluster_id":4294967295,"email":"","goos":"iphone","goarch":""})");
}

TEST(HandshakeTest, RecordsThatCannotBeEncoded) {
  EXPECT_FALSE(encodeHandshakeJson(makeHandshake("id", "10.0.0.1", -1)));
  EXPECT_FALSE(encodeHandshakeJson(makeHandshake("id", "10.0.0.1", 4294967296)));
  EXPECT_FALSE(encodeHandshakeJson(makeHandshake("id\xff", "10.0.0.1", 1)));
}

TEST(HandshakeTest, DecodeRoundTripAndStrictness) {
  const auto decoded = decodeHandshakeJson(*encodeHandshakeJson(makeHandshake("tok", "10.66.0.2", 9)));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->identity, "tok");
  EXPECT_EQ(decoded->internalIP, "10.66.0.2");
  EXPECT_EQ(decoded->clusterID, 9);
  EXPECT_EQ(decoded->goos, "iphone");

  const char* rejected[] = {
      "",
      "[]",
      R"({"internal_ip":"10.0.0.1","cluster_id":1,"email":"","goos":"iphone","goarch":""})",
      R"({"identity":null,"internal_ip":"10.0.0.1","cluster_id":1,"email":"","goos":"iphone","goarch":""})",
      R"({"identity":"t","internal_ip":"10.0.0.1","cluster_id":"1","email":"","goos":"iphone","goarch":""})",
      R"({"identity":"t","internal_ip":"10.0.0.1","cluster_id":-1,"email":"","goos":"iphone","goarch":""})",
      R"({"identity":"t","internal_ip":"10.0.0.1","cluster_id":4294967296,"email":"","goos":"iphone","goarch":""})",
      R"({"identity":"t","internal_ip":"10.0.0.1","cluster_id":1.5,"email":"","goos":"iphone","goarch":""})",
  };
  for (const char* json : rejected) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(decodeHandshakeJson(json));
  }
  // Unknown keys are ignored.
  EXPECT_TRUE(decodeHandshakeJson(
      R"({"identity":"t","internal_ip":"10.0.0.1","cluster_id":1,"email":"","goos":"iphone","goarch":"","extra":true})"));
}

}  // namespace
}  // namespace veltrune
