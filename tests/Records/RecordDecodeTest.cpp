// One table over every record: each row takes a complete reply, breaks or bends it with a JSON
// patch, and says whether decoding must succeed or where it must fail.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "RecordFixtures.h"

namespace veltrune::testing {
namespace {

using codec::DecodeError;
using codec::DecodeFault;

using Probe = std::optional<DecodeError> (*)(const json&);

// Hides the record type behind one function signature, so that rows for different records fit in
// one table. The decoded value is dropped: an empty result means success, otherwise the error is
// handed on.
template <class T>
std::optional<DecodeError> probe(const json& value) {
  auto result = codec::decode<T>(value);
  if (result) {
    return std::nullopt;
  }
  return result.error();
}

// One row holds the decoder, the reply to start from, the change to it and the expected outcome. A
// row with a fault must also give the path where that fault is reported.
struct DecodeCase {
  const char* label;
  Probe decode;
  // A function and not a value, so each row patches a freshly built reply and no row sees the
  // change of another.
  json (*base)();
  // An empty list of operations, "[]", leaves the base as it is.
  const char* patch;  // RFC 6902 operations applied to base
  std::optional<DecodeFault> fault;  // absent: must decode
  // Stays empty in rows that must decode, because the test loop moves on before it compares paths.
  const char* path = "";
};

// An empty optional in the fault column means that decoding must succeed. The scalar table further
// down uses the same constants.
constexpr auto kOk = std::nullopt;
constexpr auto kMissing = DecodeFault::missing;
constexpr auto kNull = DecodeFault::null;
constexpr auto kType = DecodeFault::wrongType;
// The JSON type is a number, as it should be, but the integer member cannot hold its value, as
// with 1.5.
constexpr auto kRange = DecodeFault::outOfRange;

// The table needs functions without parameters and envelopeJson takes the data, so each reply gets
// a small wrapper.
json loginReply() { return envelopeJson(loginDataJson()); }
json nodeListReply() { return envelopeJson(nodeListDataJson()); }
json networkReply() { return envelopeJson(networkDataJson()); }
json peersReply() { return envelopeJson(peersDataJson()); }
// An empty object as data is only the starting point: rows replace it with a number and a text,
// and both must decode.
json registerReply() { return envelopeJson(json::object()); }
json ssoAuthorizeReply() {
  // Each inner pair starts with a text, so the JSON library builds an object from the braces and
  // not a list of lists.
  return envelopeJson({{"url", "https://sso.example/authorize"}, {"platform", "oidc"}});
}
// Built by hand because envelopeJson would add a message. The two plain texts in the inner braces
// are not pairs, so data becomes a list.
json notesReply() { return {{"code", kSuccessCode}, {"data", {"first", "second"}}}; }
json teamNavReply() { return envelopeJson(teamNavJson()); }

const DecodeCase kCases[] = {
    // Envelopes: which of code, message and data must be there.
    {"login reply complete", probe<LoginResponse>, loginReply, "[]", kOk},
    {"login reply without message", probe<LoginResponse>, loginReply,
     R"([{"op":"remove","path":"/message"}])", kMissing, "$.message"},
    {"login reply with null message", probe<LoginResponse>, loginReply,
     R"([{"op":"replace","path":"/message","value":null}])", kNull, "$.message"},
    {"login reply without code", probe<LoginResponse>, loginReply,
     R"([{"op":"remove","path":"/code"}])", kMissing, "$.code"},
    {"login reply with null data", probe<LoginResponse>, loginReply,
     R"([{"op":"replace","path":"/data","value":null}])", kOk},
    {"login reply is a list", probe<LoginResponse>, +[] { return json::array(); }, "[]", kType,
     "$"},
    {"login reply is null", probe<LoginResponse>, +[] { return json(); }, "[]", kNull, "$"},
    {"node list reply with null data", probe<NodeListResponseV2>, nodeListReply,
     R"([{"op":"replace","path":"/data","value":null}])", kNull, "$.data"},
    {"node list reply without data", probe<NodeListResponseV2>, nodeListReply,
     R"([{"op":"remove","path":"/data"}])", kMissing, "$.data"},
    {"peers reply with null data", probe<PeersResponse>, peersReply,
     R"([{"op":"replace","path":"/data","value":null}])", kOk},
    {"network reply without data", probe<NetworkResponse>, networkReply,
     R"([{"op":"remove","path":"/data"}])", kOk},
    {"register reply with number data", probe<RegisterResponse>, registerReply,
     R"([{"op":"replace","path":"/data","value":5}])", kOk},
    {"register reply with text data", probe<RegisterResponse>, registerReply,
     R"([{"op":"replace","path":"/data","value":"done"}])", kOk},
    {"notes reply has no message member", probe<NotesEnvelope>, notesReply, "[]", kOk},
    {"notes reply with text data", probe<NotesEnvelope>, notesReply,
     R"([{"op":"replace","path":"/data","value":"first"}])", kType, "$.data"},
    {"notes reply with a number among texts", probe<NotesEnvelope>, notesReply,
     R"([{"op":"add","path":"/data/1","value":3}])", kType, "$.data[1]"},
    {"team nav reply with only a code", probe<TeamNavEnvelope>, +[] { return json{{"code", 1}}; },
     "[]", kOk},
    {"sso reply without url", probe<SsoEnvelope<SsoAuthorizeData>>, ssoAuthorizeReply,
     R"([{"op":"remove","path":"/data/url"}])", kMissing, "$.data.url"},
    {"sso token reply carries a login", probe<SsoEnvelope<LoginData>>, loginReply, "[]", kOk},

    // Nested records report the full path of the faulty member.
    {"user e-mail null", probe<LoginResponse>, loginReply,
     R"([{"op":"replace","path":"/data/user/email","value":null}])", kNull, "$.data.user.email"},
    {"token text is a number", probe<LoginResponse>, loginReply,
     R"([{"op":"replace","path":"/data/token/token","value":12345}])", kType,
     "$.data.token.token"},
    {"organization e-mail verified as 1", probe<LoginResponse>, loginReply,
     R"([{"op":"replace","path":"/data/org/email_verified","value":1}])", kType,
     "$.data.org.email_verified"},
    {"organization deleted_at null", probe<LoginResponse>, loginReply,
     R"([{"op":"replace","path":"/data/org/deleted_at","value":null}])", kOk},
    {"relay node port as text", probe<NodeListResponseV2>, nodeListReply,
     R"([{"op":"replace","path":"/data/nodes/0/port","value":"443"}])", kType,
     "$.data.nodes[0].port"},
    {"direct site node without ip", probe<NodeListResponseV2>, nodeListReply,
     R"([{"op":"remove","path":"/data/direct/192.168.10.0~124/ip"}])", kMissing,
     "$.data.direct{0}.ip"},
    {"direct sites as a list", probe<NodeListResponseV2>, nodeListReply,
     R"([{"op":"replace","path":"/data/direct","value":[]}])", kType, "$.data.direct"},
    {"empty direct sites", probe<NodeListResponseV2>, nodeListReply,
     R"([{"op":"replace","path":"/data/direct","value":{}}])", kOk},
    {"node type null", probe<NodeListResponseV2>, nodeListReply,
     R"([{"op":"replace","path":"/data/node_type","value":null}])", kOk},
    {"site without internal_ip", probe<PeersResponse>, peersReply,
     R"([{"op":"remove","path":"/data/edges/0/internal_ip"}])", kMissing,
     "$.data.edges[0].internal_ip"},
    {"team dns domain is a number", probe<NetworkResponse>, networkReply,
     R"([{"op":"replace","path":"/data/team_dns/domains/1","value":5}])", kType,
     "$.data.team_dns.domains[1]"},
    {"team dns null", probe<NetworkResponse>, networkReply,
     R"([{"op":"replace","path":"/data/team_dns","value":null}])", kOk},
    {"team nav link url null", probe<TeamNavEnvelope>, teamNavReply,
     R"([{"op":"replace","path":"/data/links/0/url","value":null}])", kNull,
     "$.data.links[0].url"},

    // Node: optional deleted_at, typed members, unknown members ignored.
    {"node without deleted_at", probe<Node>, relayNodeJson, "[]", kOk},
    {"node with null deleted_at", probe<Node>, relayNodeJson,
     R"([{"op":"add","path":"/deleted_at","value":null}])", kOk},
    {"node with deleted_at as text", probe<Node>, relayNodeJson,
     R"([{"op":"add","path":"/deleted_at","value":"1700000002"}])", kType, "$.deleted_at"},
    {"node created_at as text", probe<Node>, relayNodeJson,
     R"([{"op":"replace","path":"/created_at","value":"1700000000"}])", kType, "$.created_at"},
    {"node with extra members", probe<Node>, relayNodeJson,
     R"([{"op":"add","path":"/weight","value":3},{"op":"add","path":"/tags","value":{"a":[null]}}])",
     kOk},
    {"node protocol missing", probe<Node>, relayNodeJson,
     R"([{"op":"remove","path":"/protocol"}])", kMissing, "$.protocol"},

    // Device is keyed "hostname" and "active_at".
    {"device keyed name instead of hostname", probe<Device>, deviceJson,
     R"([{"op":"move","from":"/hostname","path":"/name"}])", kMissing, "$.hostname"},
    {"device keyed last_active instead of active_at", probe<Device>, deviceJson,
     R"([{"op":"move","from":"/active_at","path":"/last_active"}])", kMissing, "$.active_at"},
    {"site optionals null", probe<Site>, siteJson,
     R"([{"op":"replace","path":"/type","value":null},{"op":"replace","path":"/cluster_id","value":null},
         {"op":"replace","path":"/access_key","value":null}])",
     kOk},
    {"site cidrs as a list", probe<Site>, siteJson,
     R"([{"op":"replace","path":"/cidrs","value":["192.168.10.0/24"]}])", kType, "$.cidrs"},

    // Team navigation: all three members required, Bool only true/false.
    {"team nav without links", probe<TeamNav>, teamNavJson, R"([{"op":"remove","path":"/links"}])",
     kMissing, "$.links"},
    {"team nav with null intro_url", probe<TeamNav>, teamNavJson,
     R"([{"op":"replace","path":"/intro_url","value":null}])", kNull, "$.intro_url"},
    {"team nav team as 1", probe<TeamNav>, teamNavJson,
     R"([{"op":"replace","path":"/team","value":1}])", kType, "$.team"},
    {"team nav team as 0", probe<TeamNav>, teamNavJson,
     R"([{"op":"replace","path":"/team","value":0}])", kType, "$.team"},
    {"team nav team as text", probe<TeamNav>, teamNavJson,
     R"([{"op":"replace","path":"/team","value":"true"}])", kType, "$.team"},
    {"team dns without suffixes", probe<TeamDNS>, teamDnsJson,
     R"([{"op":"remove","path":"/suffixes"}])", kOk},
    {"team dns without domains", probe<TeamDNS>, teamDnsJson,
     R"([{"op":"remove","path":"/domains"}])", kMissing, "$.domains"},
};

TEST(RecordDecode, EveryCaseDecodesOrFailsWhereExpected) {
  for (const DecodeCase& row : kCases) {
    // Names the row in each failure message below, since all rows share the same few checks.
    SCOPED_TRACE(row.label);
    // patch returns a changed copy. It throws when a removed, replaced or moved member does not
    // exist, so a mistyped patch path fails the test instead of quietly leaving the reply
    // complete.
    const json input = row.base().patch(json::parse(row.patch));
    const std::optional<DecodeError> error = row.decode(input);
    if (!row.fault) {
      // The message is evaluated only if the check fails, which is when error holds a value, so
      // the dereference does not touch an empty optional.
      EXPECT_FALSE(error.has_value()) << error->what();
      continue;
    }
    // Has to be an ASSERT, because the next lines dereference error. It ends the whole test, so
    // the rows after a failing one are not run.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->fault(), *row.fault) << error->what();
    // The fault alone is not enough: a reply that fails for the right reason at the wrong member
    // must not pass.
    EXPECT_EQ(error->path(), row.path);
  }
}

// Integers are signed 64-bit and numbers are doubles; the table runs every value through a
// Node's port (integer), a Token's expiry (number) and a TeamNav's flag (Bool).
struct ScalarCase {
  // Kept as JSON text so that the parser picks the number's representation, as it does for a real
  // reply: "443" becomes an integer, "443.0" a floating-point value, and 9223372036854775808 fits
  // only the unsigned type.
  const char* json;
  std::optional<DecodeFault> asInteger;
  std::optional<DecodeFault> asNumber;
  std::optional<DecodeFault> asBool;
};

// Whole floating-point values count as integers, so 443.0 and 4.43e2 both pass where 1.5 does not.
// That ends at 9007199254740992, which is 2^53: beyond it a double cannot hold every integer, so
// 9007199254740994.0 is refused though it is whole. The same limit matters for
// -9223372036854775809, which the parser stores as a double rounded to exactly -2^63; a check
// against the 64-bit range alone would let it through. 0 and 1 are not flags, and null has its own
// fault in all three columns.
const ScalarCase kScalars[] = {
    {"443", kOk, kOk, kType},
    {"0", kOk, kOk, kType},
    {"1", kOk, kOk, kType},
    {"-1", kOk, kOk, kType},
    {"9223372036854775807", kOk, kOk, kType},
    {"-9223372036854775808", kOk, kOk, kType},
    {"9223372036854775808", kRange, kOk, kType},
    {"18446744073709551615", kRange, kOk, kType},
    {"-9223372036854775809", kRange, kOk, kType},
    {"1e19", kRange, kOk, kType},
    {"1.5", kRange, kOk, kType},
    {"-0.5", kRange, kOk, kType},
    {"443.0", kOk, kOk, kType},
    {"4.43e2", kOk, kOk, kType},
    {"9007199254740992.0", kOk, kOk, kType},
    {"9007199254740994.0", kRange, kOk, kType},
    {"\"443\"", kType, kType, kType},
    {"true", kType, kType, kOk},
    {"false", kType, kType, kOk},
    {"[443]", kType, kType, kType},
    {"{}", kType, kType, kType},
    {"null", kNull, kNull, kNull},
};

TEST(RecordDecode, ScalarTypesAreStrict) {
  // Takes the base by value, so it can overwrite one member freely. The rest of the record stays
  // complete, so an error can only come from that member.
  const auto check = [](json base, const char* member, const char* text, Probe decode,
                        std::optional<DecodeFault> expected) {
    // The member exists in each base used here, so this replaces its value and leaves the other
    // members alone.
    base[member] = json::parse(text);
    const std::optional<DecodeError> error = decode(base);
    SCOPED_TRACE(std::string(member) + " = " + text);
    // Compares only whether there is an error, and shows its text if one was not expected. An
    // ASSERT inside the lambda leaves just the lambda, so the remaining columns and rows still
    // run.
    ASSERT_EQ(error.has_value(), expected.has_value()) << (error ? error->what() : "decoded");
    if (error) {
      EXPECT_EQ(error->fault(), *expected) << error->what();
      // The members sit at the top level of their records, so the path is the root plus the name,
      // such as "$.port".
      EXPECT_EQ(error->path(), std::string("$.") + member);
    }
  };
  for (const ScalarCase& row : kScalars) {
    // Three calls put the same text through three decoders, so a value accepted as a number can be
    // seen to fail as an integer or as a flag.
    check(relayNodeJson(), "port", row.json, probe<Node>, row.asInteger);
    check(tokenJson(), "expired_in", row.json, probe<Token>, row.asNumber);
    check(teamNavJson(), "team", row.json, probe<TeamNav>, row.asBool);
  }
}

TEST(RecordDecode, IntegerLimitsKeepTheirValue) {
  json node = relayNodeJson();
  // Parsed from text because C++ has no literal for this value: the digits are read before the
  // minus sign, and 9223372036854775808 does not fit a signed 64-bit integer.
  node["id"] = json::parse("-9223372036854775808");
  node["port"] = json::parse("9223372036854775807");
  // Written with an exponent, so the parser delivers a double, and the record must still hold the
  // integer 443.
  node["edge_id"] = json::parse("4.43e2");
  const auto decoded = codec::decode<Node>(node);
  ASSERT_TRUE(decoded);
  // Comparing the values shows that neither limit was clamped or passed through a double, which
  // would round INT64_MAX up to 2^63.
  EXPECT_EQ(decoded->id, INT64_MIN);
  EXPECT_EQ(decoded->port, INT64_MAX);
  EXPECT_EQ(decoded->edgeId, 443);
}

// What the absent optionals and the ignored members come out as, beyond "it decoded".
TEST(RecordDecode, AbsentAndIgnoredMembers) {
  // Decoding passes the code through without judging it. A reply with null data is a successful
  // decode, so a caller must look at data before using it.
  const auto login = codec::decode<LoginResponse>(
      json{{"code", 200003}, {"data", nullptr}, {"message", "用户名或密码错误"}});
  ASSERT_TRUE(login);
  EXPECT_EQ(login->code, 200003);
  EXPECT_FALSE(login->data.has_value());

  json node = relayNodeJson();
  node["deleted_at"] = nullptr;
  node["weight"] = 9;
  const auto decodedNode = codec::decode<Node>(node);
  ASSERT_TRUE(decodedNode);
  // One comparison covers both changes: the null deleted_at has become an empty optional, and the
  // unknown weight has left no trace in the record.
  EXPECT_EQ(*decodedNode, relayNodeRecord());

  json dns = teamDnsJson();
  dns.erase("suffixes");
  const auto decodedDns = codec::decode<TeamDNS>(dns);
  ASSERT_TRUE(decodedDns);
  // Absent suffixes come out as an empty optional and not as an empty list, so the two remain
  // distinguishable.
  EXPECT_FALSE(decodedDns->suffixes.has_value());

  const auto registered = codec::decode<RegisterResponse>(
      json{{"code", kSuccessCode}, {"data", "done"}, {"message", ""}});
  ASSERT_TRUE(registered);
  // The data of a register reply may be of a type nobody reads, but its presence is still
  // recorded. The empty message passes because it is text.
  EXPECT_TRUE(registered->data.has_value());

  // "initial" is filled by the page; a reply carrying it must not set it.
  json nav = teamNavJson();
  // The member has the right type for a text, so only a decoder that does not read it leaves the
  // field empty.
  nav["links"][0]["initial"] = "W";
  const auto decodedNav = codec::decode<TeamNav>(nav);
  ASSERT_TRUE(decodedNav);
  EXPECT_FALSE(decodedNav->links.at(0).initial.has_value());
}

}  // namespace
}  // namespace veltrune::testing
