// The decoding toolkit itself: error texts, paths, text parsing and the Result contract.
#include <gtest/gtest.h>

#include "RecordFixtures.h"

namespace veltrune::testing {
namespace {

using codec::DecodeFault;

// Bodies carry tokens and keys: an error names where and what type, never the value.
TEST(Codec, ErrorTextNamesPathAndTypeButNeverTheInput) {
  // The base reply is complete, so the faults in the result come from the two members overwritten
  // below.
  json login = envelopeJson(loginDataJson());
  // The secret sits inside a list where text is expected, so the wrong-type error arises at the
  // very value that must not show up in its text.
  login["data"]["token"]["token"] = json::array({"tok-SECRET-7f3a"});
  // A second member is broken too, yet the expected text names only token.token, so the test also
  // pins which of the two faults is reported.
  login["data"]["token"]["expired_in"] = "tok-SECRET-7f3a";
  const auto result = codec::decode<LoginResponse>(login);
  ASSERT_FALSE(result);
  EXPECT_STREQ(result.error().what(), "$.data.token.token: expected text, found list");

  // The text ends after a comma and cannot be parsed. The JSON library's own parse messages can
  // quote the last token read, hence the search for the secret in what() below.
  const auto asText = codec::decodeText<Token>(R"({"app_id":1,"user_id":2,"token":"tok-SECRET-7f3a",)");
  ASSERT_FALSE(asText);
  EXPECT_EQ(asText.error().fault(), DecodeFault::notJson);
  EXPECT_EQ(std::string(asText.error().what()).find("SECRET"), std::string::npos);

  // Map keys are input as well (a key can be anything the server sends).
  const auto direct = codec::decode<DirectSites>(json{{"tok-SECRET-7f3a", {{"id", 1}}}});
  ASSERT_FALSE(direct);
  // The entry is named by its position, {0}, in place of its key. A real map key in the path would
  // put input into the error text.
  EXPECT_STREQ(direct.error().what(), "${0}.created_at: missing (expected integer)");
}

TEST(Codec, ErrorTextPerFault) {
  // An absent member, a null and a wrong type each have their own wording. Empty text, characters
  // after a complete value and bytes that are not UTF-8 share one message at the root.
  const struct {
    const char* input;
    const char* what;
  } cases[] = {
      {R"({"server":"a"})", "$.domains: missing (expected list)"},
      {R"({"server":null,"domains":[]})", "$.server: null (expected text)"},
      {R"({"server":"a","domains":[null]})", "$.domains[0]: null (expected text)"},
      {R"({"server":"a","domains":{}})", "$.domains: expected list, found object"},
      {R"("server")", "$: expected object, found text"},
      {"", "$: not valid JSON"},
      {"{} trailing", "$: not valid JSON"},
      {"\"\xff\"", "$: not valid JSON"},
  };
  for (const auto& row : cases) {
    const auto result = codec::decodeText<TeamDNS>(row.input);
    ASSERT_FALSE(result) << row.input;
    EXPECT_STREQ(result.error().what(), row.what) << row.input;
  }
  // 1.5 is a JSON number, so this is a range fault and not a wrong type. Node's other required
  // members are absent as well, and the fault of id is reported ahead of theirs.
  const auto range = codec::decodeText<Node>(R"({"id": 1.5})");
  ASSERT_FALSE(range);
  EXPECT_STREQ(range.error().what(), "$.id: expected integer, found a number it cannot hold");
}

TEST(Codec, ResultValueOfAFailureThrowsItsError) {
  const auto failed = codec::decodeText<TeamDNS>("[]");
  ASSERT_FALSE(failed.ok());
  EXPECT_THROW((void)failed.value(), codec::DecodeError);

  const auto decoded = codec::decodeText<std::vector<std::string>>(R"(["10.1.0.0/16"])");
  ASSERT_TRUE(decoded.ok());
  // Asking a success for its error throws the variant's exception, not a DecodeError, so a handler
  // for DecodeError does not catch this misuse.
  EXPECT_THROW((void)decoded.error(), std::bad_variant_access);
  EXPECT_EQ(decoded.value(), std::vector<std::string>{"10.1.0.0/16"});
}

// The daemon reads the node map and team DNS from configuration text written by the program.
TEST(Codec, DaemonConfigurationTexts) {
  const auto direct = codec::decodeText<DirectSites>(
      R"({"10.2.0.0/16": {"id": 12, "created_at": 1, "updated_at": 2, "protocol": "tcp",
          "ip": "198.51.100.7", "port": 8443, "cipher": "c", "edge_id": 6, "name": "n"}})");
  ASSERT_TRUE(direct) << direct.error().what();
  ASSERT_EQ(direct->count("10.2.0.0/16"), 1U);
  EXPECT_EQ(direct->at("10.2.0.0/16").port, 8443);

  // Empty text is not an empty map, a list does not pass for a map, and one number among the texts
  // fails the whole list.
  EXPECT_FALSE(codec::decodeText<DirectSites>(""));
  EXPECT_FALSE(codec::decodeText<DirectSites>(R"([])"));
  EXPECT_FALSE(codec::decodeText<std::vector<std::string>>(R"(["a", 1])"));
  // A null suffixes counts as absent, and an empty domains list satisfies the required member.
  EXPECT_TRUE(codec::decodeText<TeamDNS>(R"({"server":"10.8.0.53","domains":[],"suffixes":null})"));
}

}  // namespace
}  // namespace veltrune::testing
