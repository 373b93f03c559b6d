// The member names of every record, pinned by one complete reply object each, and the records
// that are written out (login cache, daemon configuration) surviving a trip through JSON text.
#include <gtest/gtest.h>

#include <functional>
#include <unordered_set>
#include <vector>

#include "RecordFixtures.h"

namespace veltrune::testing {
namespace {

// Checks one record. The ASSERT leaves only this helper, so a record that fails to decode does not
// stop the checks of those after it.
template <class T>
void expectDecodesTo(const json& golden, const T& expected) {
  const auto decoded = codec::decode<T>(golden);
  ASSERT_TRUE(decoded) << decoded.error().what();
  EXPECT_EQ(*decoded, expected);
}

// Values differ between most neighbouring members, so a mix-up shows: a user's created_at is
// 1700000000 and updated_at 1700000100, and swapping them would break the equality.
TEST(RecordGolden, EveryRecordReadsItsMemberNames) {
  expectDecodesTo(tokenJson(), tokenRecord());
  expectDecodesTo(organizationJson(), organizationRecord());
  expectDecodesTo(userJson(), userRecord());
  expectDecodesTo(loginDataJson(), loginDataRecord());
  expectDecodesTo(relayNodeJson(), relayNodeRecord());
  expectDecodesTo(siteNodeJson(), siteNodeRecord());
  expectDecodesTo(teamDnsJson(), teamDnsRecord());
  expectDecodesTo(nodeListDataJson(), nodeListDataRecord());
  expectDecodesTo(networkDataJson(), networkDataRecord());
  expectDecodesTo(deviceJson(), deviceRecord());
  expectDecodesTo(siteJson(), siteRecord());
  expectDecodesTo(peersDataJson(), peersDataRecord());
  expectDecodesTo(teamNavJson(), teamNavRecord());
  expectDecodesTo(json::parse(R"({"url": "https://sso.example/a", "platform": "oidc"})"),
                  SsoAuthorizeData{"https://sso.example/a", "oidc"});

  expectDecodesTo(envelopeJson(loginDataJson()), LoginResponse{kSuccessCode, loginDataRecord(), "ok"});
  expectDecodesTo(envelopeJson(nodeListDataJson()),
                  NodeListResponseV2{kSuccessCode, nodeListDataRecord(), "ok"});
  expectDecodesTo(envelopeJson(networkDataJson()),
                  NetworkResponse{kSuccessCode, networkDataRecord(), "ok"});
  expectDecodesTo(envelopeJson(peersDataJson()), PeersResponse{kSuccessCode, peersDataRecord(), "ok"});
  // This envelope has no message, so it is built without envelopeJson, which adds one.
  expectDecodesTo(json{{"code", kSuccessCode}, {"data", {"a", "b"}}},
                  NotesEnvelope{kSuccessCode, std::vector<std::string>{"a", "b"}});
  // In this record the message comes before the data, unlike in the envelopes above, and the
  // values are given by position.
  expectDecodesTo(envelopeJson(teamNavJson()), TeamNavEnvelope{kSuccessCode, "ok", teamNavRecord()});
}

// Encoding writes exactly the golden object back: same names, nothing added, absent optionals
// (the relay node's deleted_at, the user's deleted_at) left out rather than written as null.
TEST(RecordGolden, WrittenRecordsEncodeToTheirGoldenObject) {
  EXPECT_EQ(codec::encode(tokenRecord()), tokenJson());
  EXPECT_EQ(codec::encode(organizationRecord()), organizationJson());
  EXPECT_EQ(codec::encode(userRecord()), userJson());
  EXPECT_EQ(codec::encode(loginDataRecord()), loginDataJson());
  EXPECT_EQ(codec::encode(relayNodeRecord()), relayNodeJson());
  EXPECT_EQ(codec::encode(siteNodeRecord()), siteNodeJson());
  EXPECT_EQ(codec::encode(teamDnsRecord()), teamDnsJson());
  EXPECT_EQ(codec::encode(nodeListDataRecord().direct), nodeListDataJson()["direct"]);

  // Starts from a complete record, so the optional cleared next is the one difference.
  TeamDNS withoutSuffixes = teamDnsRecord();
  withoutSuffixes.suffixes.reset();
  const auto encoded = codec::encode(withoutSuffixes);
  ASSERT_TRUE(encoded);
  // contains is also true for a member that is null, so this tells a left-out member from one
  // written as null.
  EXPECT_FALSE(encoded->contains("suffixes"));
}

// Compares records and not texts, so the order of members and the way numbers are printed may
// change as long as the values survive.
template <class T>
void expectTextRoundTrip(const T& record) {
  const std::optional<std::string> text = codec::encodeText(record);
  ASSERT_TRUE(text);
  const auto back = codec::decodeText<T>(*text);
  ASSERT_TRUE(back) << back.error().what();
  EXPECT_EQ(*back, record);
}

TEST(RecordGolden, WrittenRecordsSurviveJsonText) {
  expectTextRoundTrip(loginDataRecord());
  expectTextRoundTrip(relayNodeRecord());
  expectTextRoundTrip(siteNodeRecord());
  expectTextRoundTrip(teamDnsRecord());
  // The empty domains list has to be written as an empty list. Decoding requires that member, so
  // leaving it out would make the text unreadable.
  expectTextRoundTrip(TeamDNS{"10.0.0.53", {}, std::nullopt});
  expectTextRoundTrip(nodeListDataRecord().direct);
  // An empty map must still be written as an object, since empty text does not decode.
  expectTextRoundTrip(DirectSites{});
  expectTextRoundTrip(networkDataRecord().routes);

  // Fractional times and extreme integers come back bit for bit.
  LoginData login = loginDataRecord();
  // A double cannot hold all these digits. The nearest one is stored, and the text needs enough
  // digits to lead back to that same double.
  login.token.expiredIn = 1767225600.123456789;
  // The user fixture has no deletedAt, so this also sends the optional through the text with a
  // value present.
  login.user.deletedAt = 0.1;
  login.accessSaas = INT64_MIN;
  login.accessVlan = INT64_MAX;
  expectTextRoundTrip(login);
}

TEST(RecordGolden, NonFiniteOrInvalidTextIsNotWritten) {
  Token token = tokenRecord();
  // JSON has no infinity, and the JSON library would print null for it, which a required number
  // then refuses on reading. Encoding has to fail before that happens.
  token.expiredIn = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(codec::encode(token));
  EXPECT_FALSE(codec::encodeText(token));

  Node node = relayNodeRecord();
  // These bytes cannot occur in UTF-8. A JSON value can hold them, and the library objects only
  // when it writes text, so just encodeText is checked here.
  node.name = "\xff\xfe";
  EXPECT_FALSE(codec::encodeText(node));
}

// Lists hold nodes and devices in hash sets; every field takes part in equality and hashing.
TEST(RecordGolden, NodeAndDeviceEqualityAndHashTakeEveryField) {
  std::unordered_set<Node> nodes{relayNodeRecord(), siteNodeRecord()};
  EXPECT_EQ(nodes.size(), 2U);
  // The lookup uses a newly built record, so it succeeds only if equal nodes also have equal
  // hashes.
  EXPECT_TRUE(nodes.contains(relayNodeRecord()));

  Node deleted = relayNodeRecord();
  // A deletion time of 0 is a value and not the same as none, so the node differs from the
  // original and is not found in the set.
  deleted.deletedAt = 0;
  EXPECT_NE(deleted, relayNodeRecord());
  EXPECT_FALSE(nodes.contains(deleted));

  Node renamed = relayNodeRecord();
  renamed.cipher = "other";
  EXPECT_NE(renamed, relayNodeRecord());

  std::unordered_set<Device> devices{deviceRecord()};
  Device moved = deviceRecord();
  moved.ip = "10.8.0.10";
  // The did is unchanged, but a new address makes it another element, so a set lookup does not
  // find a device by its did alone.
  EXPECT_FALSE(devices.contains(moved));
  EXPECT_TRUE(devices.contains(deviceRecord()));
}

// Each row changes one member; a member left out of the hash keeps the hash equal and fails its
// row. The structured bindings stop compiling when a member is added without a row here.
template <class T>
void expectEveryMemberHashed(const T& base,
                             const std::vector<std::pair<const char*, std::function<void(T&)>>>& rows,
                             std::size_t memberCount) {
  // Ties the table to the number passed by the caller, so a missing row stops the test before the
  // others could make it look complete.
  ASSERT_EQ(rows.size(), memberCount);
  const std::size_t baseHash = std::hash<T>{}(base);
  for (const auto& [member, change] : rows) {
    // Each row starts from a new copy. If changes piled up, a member left out of the hash could
    // hide behind an earlier change.
    T changed = base;
    change(changed);
    // Proves that the row really changed something and that equality notices it; without a change,
    // the hash check below would mean nothing.
    EXPECT_NE(changed, base) << member;
    // Unequal values are allowed to share a hash, so this holds for the values chosen in the rows
    // and not for every possible pair.
    EXPECT_NE(std::hash<T>{}(changed), baseHash) << member << " is not part of the hash";
  }
}

TEST(RecordGolden, EveryMemberOfNodeAndDeviceIsHashed) {
  // The site node is used because its deletedAt is set. Its row resets that member, which would
  // change nothing on the relay node.
  const Node node = siteNodeRecord();
  const auto& [id, createdAt, updatedAt, deletedAt, protocolType, ip, port, cipher, edgeId,
               name] = node;
  (void)id, (void)createdAt, (void)updatedAt, (void)deletedAt, (void)protocolType, (void)ip,
      (void)port, (void)cipher, (void)edgeId, (void)name;
  expectEveryMemberHashed<Node>(
      node,
      {{"id", [](Node& n) { n.id += 1; }},
       {"createdAt", [](Node& n) { n.createdAt += 1; }},
       {"updatedAt", [](Node& n) { n.updatedAt += 1; }},
       {"deletedAt", [](Node& n) { n.deletedAt.reset(); }},
       {"protocolType", [](Node& n) { n.protocolType = "udp"; }},
       {"ip", [](Node& n) { n.ip = "198.51.100.8"; }},
       {"port", [](Node& n) { n.port += 1; }},
       {"cipher", [](Node& n) { n.cipher = "other"; }},
       {"edgeId", [](Node& n) { n.edgeId += 1; }},
       {"name", [](Node& n) { n.name = "other"; }}},
      10);

  const Device device = deviceRecord();
  // Bindings go by position, so hostname and address stand for the fields called name and ip in
  // the rows below.
  const auto& [did, hostname, address, platform, lastActive] = device;
  (void)did, (void)hostname, (void)address, (void)platform, (void)lastActive;
  expectEveryMemberHashed<Device>(
      device,
      {{"did", [](Device& d) { d.did = "d-2"; }},
       {"name", [](Device& d) { d.name = "other"; }},
       {"ip", [](Device& d) { d.ip = "10.8.0.10"; }},
       {"platform", [](Device& d) { d.platform = "windows"; }},
       {"lastActive", [](Device& d) { d.lastActive += 1; }}},
      5);
}

}  // namespace
}  // namespace veltrune::testing
