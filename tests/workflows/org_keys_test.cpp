// The account key pair, the organisation key received through a share, its distribution to
// members and its rotation, against the fake platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "core/encoding.hpp"
#include "vault/labels.hpp"
#include "vault/sealed.hpp"
#include "workflows/org_fixture.hpp"

namespace telva::workflows::test {
namespace {

using testing::Action;
using testing::Match;
using vault::Key32;

// Loads the organisation state for one account after another and compares the result, the vault's
// cache and the exact requests sent. A load gets the account key pair, making one if none is
// stored, then asks for the organisation, opens the account's share, and hands out shares or
// rotates the key when the reply calls for it. hand_out() reaches only members whose key pair is
// stored, so a member is loaded once before it. The vault keeps the pair and the key between
// loads, so erasing an entry of vaults_ acts like a new start.
std::size_t count(const std::vector<std::string>& list, const std::string& item) {
  return static_cast<std::size_t>(std::ranges::count(list, item));
}

class OrgKeys : public OrgTest {};

Bytes unhex(std::string_view text) {
  auto b = hex::decode(text);
  EXPECT_TRUE(b) << text;
  return b ? *b : Bytes{};
}
// A text of the wrong length is recorded as a failure and gives a default key, so the span is
// never made over too few bytes.
Key32 key_of(std::string_view text) {
  const Bytes b = unhex(text);
  EXPECT_EQ(b.size(), Key32::kSize);
  return b.size() == Key32::kSize ? Key32(std::span<const std::uint8_t, Key32::kSize>(b.data(), Key32::kSize))
                                  : Key32();
}

// The share format, against values computed apart from this code with another cryptographic
// library: P-256 ECDH, HKDF-SHA256 with the ephemeral public key followed by the member's as
// salt and the organisation-key label "telva/org-key:3:org-42" as info, then AES-256-GCM of the
// organisation key's text under that label. Members of every version of the application must
// open the shares of every other: any change to the agreement, the salt, the info, the label
// or the box shows here.
TEST(ShareFormat, FixedVectors) {
  // Both scalars are fixed, the ephemeral one included, so that the values derived from them can
  // be compared with constants.
  const Key32 ephemeral = key_of("1f2e3d4c5b6a79880f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778");
  const Key32 member = key_of("7a6b5c4d3e2f10011223344556677889aabbccddeeff00112233445566778899");
  const std::string epk_hex =
      "041cc2bc7e8a005a97fd7d112c22d583ae25a74392ac7f467718b1480d2f2145c9"
      "65c496d03a1f6abd9a98e7064b0a0d5823a62300122e5d4927074a5e20f26b4c";
  const std::string member_hex =
      "0487d1623cd0c46a27527e8dc2646a257a1f9cefc20e1767af2bfe564f8c9abae3"
      "25713a09b2b9cdf671f7c0ff97d4f9c4f00baa6e98870fd3270e5fa0f9874dcd";
  const std::string share_key_hex =
      "02fa2592f8d69f877c61bed6ffdb8a299c408539dff197e594e89189fcf77f70";
  const std::string box =
      "telv1:oKGio6Slpqeoqaqr8DOM1FXjtHW4k69WdlaDkYux9MrajZtQUkxvRPfFWdHM08hUphaPdWcAnkY2vykgsOjv"
      "ffk4bJXf1BAi";
  const std::string check = "953ad71167e52af43d658752c450d38821a59c0a25e4a221238253f8b63efc8b";

  const Bytes epk = p256::public_from_secret(ephemeral);
  const Bytes recipient = p256::public_from_secret(member);
  // These stop the test when they fail, because the salt contains both points and the later values
  // would all differ for the same cause.
  ASSERT_EQ(hex::encode(epk), epk_hex);
  ASSERT_EQ(hex::encode(recipient), member_hex);

  // The sender with its ephemeral scalar and the member's point; the member with its own
  // scalar and the ephemeral point: the same key.
  auto sent = derive_share_key(ephemeral, recipient, epk, recipient, "org-42", 3);
  // Only the first two arguments change sides. The ephemeral key and the member's key keep their
  // places after them, since they form the salt in that order. Exchanging them for the receiver
  // would give another key.
  auto received = derive_share_key(member, epk, epk, recipient, "org-42", 3);
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(received) << received.error();
  EXPECT_EQ(hex::encode(sent->bytes()), share_key_hex);
  EXPECT_EQ(hex::encode(received->bytes()), share_key_hex);

  // The box: the key's text sealed with the fixed nonce a0 a1 ... ab.
  Key32 org_key;
  // Bytes 40, 41 and so on up to 5f: distinct values, so that a shifted or reversed copy would be
  // noticed.
  for (std::size_t i = 0; i < Key32::kSize; ++i) {
    org_key.mutable_bytes()[i] = static_cast<std::uint8_t>(0x40 + i);
  }
  std::array<std::uint8_t, 12> nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xa0 + i);
  // What is sealed is the key's text form, not its raw bytes. The nonce is passed in here because
  // a drawn one would make the box different at each run.
  EXPECT_EQ(vault::seal_text(*sent, vault::key_text(org_key), vault::labels::org_key("org-42", 3),
                             nonce),
            box);
  EXPECT_EQ(org_key_check(org_key), check);

  // And the member opens exactly that share.
  vault::AccountKeypair pair{recipient, member};
  // The opened key is also compared with the key check, so the share, the pair, the check and the
  // version must all belong together.
  auto opened = open_key_share(Json{{"epk", base64::encode(epk)}, {"box", box}}, pair,
                               Json(check), "org-42", 3);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, org_key);
  // Only the version differs. It is part of the label, which enters both the HKDF info and the
  // sealing of the box, so the share made for 3 does not open as 4.
  EXPECT_FALSE(open_key_share(Json{{"epk", base64::encode(epk)}, {"box", box}}, pair,
                              Json(check), "org-42", 4));
}

// The order matters to the other members: a share can be made only for a member whose public key
// the platform already lists.
TEST_F(OrgKeys, AMissingKeyPairIsMadeAndStoredBeforeTheOrganisationIsAskedForThenKept) {
  auto first = load("alice");
  ASSERT_TRUE(first) << first.error();
  // The load succeeded with an empty optional: having no organisation is a normal result and not
  // an error.
  EXPECT_FALSE(*first);  // no organisation
  EXPECT_FALSE(vault_of("alice")->org_keys());
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /account/keypair", "PUT /account/keypair",
                                                   "GET /organization/keys"}));

  // What was stored: the public point, and the scalar sealed under the account key.
  const Json stored = last_body("PUT", "/account/keypair");
  // The stored values are compared with the cached pair, so the vault is shown to hold the same
  // pair that was sent.
  auto cached = vault_of("alice")->account_keypair();
  ASSERT_TRUE(cached);
  EXPECT_EQ(stored["public_key"], base64::encode(cached->public_key));
  auto opened = vault::open_sealed(vault_of("alice")->account_key(),
                                   stored["private_key"].get<std::string>(),
                                   vault::labels::kAccountPrivateKey);
  ASSERT_TRUE(opened) << opened.error();
  // The sealed text is the Base64 of the scalar, not its raw bytes.
  EXPECT_EQ(*opened, base64::encode(cached->private_scalar.bytes()));

  // While the vault stays open the pair is not read again.
  mark();
  ASSERT_TRUE(load("alice"));
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /organization/keys"}));
}

// The cases go from the shape of the reply to the sealed text, then to the scalar, and last to the
// match between the scalar and its public point. A refused pair must not be replaced by a new one:
// shares already made for the old public key could then no longer be opened.
TEST_F(OrgKeys, AStoredKeyPairIsCheckedBeforeUse) {
  ASSERT_TRUE(load("alice"));  // a valid stored pair
  const Json good = fake().state()["keypairs"]["alice"];
  // Kept so that a new vault can be made below with the same account key. The good private key
  // must still open there, or the later cases would fail for the wrong reason.
  const Key32 account = vault_of("alice")->account_key();
  // Seals any text under the right key and label, so that the opening succeeds and the refusal
  // comes from the check of the content.
  auto sealed = [&](std::string_view text) {
    return vault::seal_text(account, text, vault::labels::kAccountPrivateKey);
  };
  auto pair = vault_of("alice")->account_keypair();
  // The prefix and x are the first 33 of the 65 bytes. The prefix is then set from the parity of
  // byte 64, the last byte of y.
  Bytes compressed(pair->public_key.begin(), pair->public_key.begin() + 33);
  compressed[0] = (pair->public_key[64] & 1) ? 0x03 : 0x02;
  const std::string zero = base64::encode(Bytes(32, 0));
  const std::string order =
      "/////wAAAAD//////////7zm+q2nF56E87nKwvxjJVE=";  // the group order itself

  // The compressed form of the right point is refused too: the public key on record must be the
  // same as the uncompressed one derived from the scalar.
  const struct {
    const char* what;
    Json stored;
    std::string error;
  } cases[] = {
      {"null", nullptr, "paire de clés illisible : invalid type: null, expected struct StoredKeypair"},
      {"no public key", {{"private_key", good["private_key"]}},
       "paire de clés illisible : missing field `public_key`"},
      {"numeric private key", {{"public_key", good["public_key"]}, {"private_key", 5}},
       "paire de clés illisible : invalid type: integer `5`, expected a string"},
      {"sealed under another key",
       {{"public_key", good["public_key"]},
        {"private_key", vault::seal_text(Key32::random(), "x", vault::labels::kAccountPrivateKey)}},
       std::string(vault::kWrongKeyOrContext)},
      {"not Base64", {{"public_key", good["public_key"]}, {"private_key", sealed("pas base64")}},
       "clé privée illisible"},
      {"31 bytes", {{"public_key", good["public_key"]}, {"private_key", sealed(base64::encode(Bytes(31, 7)))}},
       "clé privée invalide"},
      {"zero", {{"public_key", good["public_key"]}, {"private_key", sealed(zero)}},
       "clé privée invalide"},
      {"the order", {{"public_key", good["public_key"]}, {"private_key", sealed(order)}},
       "clé privée invalide"},
      {"right point, compressed",
       {{"public_key", base64::encode(compressed)}, {"private_key", good["private_key"]}},
       "paire de clés incohérente"},
      {"another account's point",
       {{"public_key", base64::encode(p256::public_from_secret(p256::random_scalar()))},
        {"private_key", good["private_key"]}},
       "paire de clés incohérente"},
  };
  for (const auto& c : cases) {
    reset_fake();
    vaults_.erase("alice");
    // A new vault has no cached pair, so the load has to read the stored one. The second reference
    // to it serves the checks at the end of the loop.
    auto fresh = vaults_["alice"] = std::make_shared<vault::UnlockedVault>(account);
    organisation("o1", {{"alice", "admin"}});
    // A null in a patch removes the member instead of storing null, and a missing pair would be
    // made anew. For that case the state gets 0, and the rule below answers the null.
    fake().patch_state({{"keypairs", {{"alice", c.stored.is_null() ? Json(0) : c.stored}}}});
    if (c.stored.is_null()) {
      fake().add_rule(Match::path("GET", "/account/keypair"), Action::reply(200, nullptr));
    }
    auto r = load("alice");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    // Nothing further: no new pair, no organisation request, nothing cached.
    EXPECT_EQ(requests(), (std::vector<std::string>{"GET /account/keypair"})) << c.what;
    EXPECT_FALSE(fresh->account_keypair()) << c.what;
    EXPECT_FALSE(fresh->org_keys()) << c.what;
  }
}

TEST_F(OrgKeys, AMemberOpensTheShareMadeForItUnderTheReplysVersion) {
  organisation("o1", {{"alice", "admin"}, {"bob", "member"}});
  // Both loads make and store a key pair, which hand_out() needs to build a share for each of the
  // two.
  ASSERT_TRUE(load("alice"));
  auto before = load("bob");
  // Two levels are checked: the load worked, and there is an organisation. The third level, the
  // key, is still empty.
  ASSERT_TRUE(before && *before) << (before ? "" : before.error());
  EXPECT_FALSE((*before)->key);  // no share yet

  const Key32 key = Key32::random();
  hand_out("o1", key, 3);
  mark();
  auto after = load("bob");
  ASSERT_TRUE(after && *after) << (after ? "" : after.error());
  const auto cache = vault_of("bob")->org_keys();
  ASSERT_TRUE(cache && cache->key);
  EXPECT_TRUE(*cache->key == key);
  EXPECT_EQ(cache->org_id, "o1");
  EXPECT_EQ(cache->name, "Acme o1");
  EXPECT_EQ(cache->role, "member");
  // The version comes from the reply and must be the one the share was sealed under, as it is part
  // of the label.
  EXPECT_EQ(cache->version, 3);
  // Everyone has a share: nothing to hand out, no deletion.
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /organization/keys"}));
}

TEST_F(OrgKeys, ABadShareIsDeletedAndLeavesTheKeyAbsent) {
  organisation("o1", {{"alice", "admin"}, {"bob", "member"}});
  // Only bob gets a key pair. alice has none on the platform, so hand_out() makes a share for bob
  // alone.
  ASSERT_TRUE(load("bob"));
  const Key32 key = Key32::random();
  hand_out("o1", key, 1);
  const Json share = fake().state()["orgs"]["o1"]["shares"]["bob"];
  // The box is well formed and has the right label and version, so the wrong key is its only
  // defect.
  Json other_box = share;
  other_box["box"] = vault::seal_text(Key32::random(), vault::key_text(key),
                                      vault::labels::org_key("o1", 1));

  // Each patch spoils one thing in a valid state. With version 2 the share itself is untouched,
  // but it was sealed under 1 and the label no longer matches. A share that is absent gives
  // nothing to delete, so the last case expects no deletion.
  const struct {
    const char* what;
    Json patch;  // applied to orgs.o1
    bool deleted;
  } cases[] = {
      {"no key check", {{"key_check", nullptr}}, true},
      {"another key's check", {{"key_check", org_key_check(Key32::random())}}, true},
      {"share made for another version", {{"version", 2}}, true},
      {"box of another key", {{"shares", {{"bob", other_box}}}}, true},
      {"undecodable epk", {{"shares", {{"bob", {{"epk", "AAAA"}, {"box", share["box"]}}}}}}, true},
      {"share without box", {{"shares", {{"bob", {{"box", nullptr}}}}}}, true},
      {"no share", {{"shares", {{"bob", nullptr}}}}, false},
  };
  for (const auto& c : cases) {
    // Puts the valid check, version and share back, since the previous round changed or deleted
    // some of them. The patch must come after this call, or it would be overwritten.
    hand_out("o1", key, 1);
    fake().patch_state({{"orgs", {{"o1", c.patch}}}});
    mark();
    auto r = load("bob");
    ASSERT_TRUE(r && *r) << c.what;
    // A bad share is no failure of the load: the organisation is still known, and only its key is
    // missing.
    EXPECT_FALSE((*r)->key) << c.what;
    const auto cache = vault_of("bob")->org_keys();
    ASSERT_TRUE(cache) << c.what;  // filled, without key
    EXPECT_FALSE(cache->key) << c.what;
    EXPECT_EQ(count(requests(), "DELETE /organization/keys/share"), c.deleted ? 1u : 0u) << c.what;
    // Two requests are the reading and the deletion. Without a key there is nothing to seal, so no
    // shares are sent to others.
    EXPECT_EQ(requests().size(), c.deleted ? 2u : 1u) << c.what;  // nothing else is sent
  }
}

// Members of a wrong type count as missing, one by one: with the name 4 the name becomes "" while
// the id "o9" is kept. The version must be an integer that fits 64 signed bits: 2 to the power 63
// is one above the maximum and gives 0, while -2 fits and is kept.
TEST_F(OrgKeys, TheOrganisationReplyIsReadWithDefaults) {
  ASSERT_TRUE(load("bob"));  // the key pair exists
  const struct {
    Json reply;
    std::string id, name, role;
    std::int64_t version;
  } cases[] = {
      {Json::object(), "", "", "", 0},
      {{{"organization", {{"id", "o9"}, {"name", 4}}}, {"role", "admin"}, {"version", 7}},
       "o9", "", "admin", 7},
      {{{"organization", "o9"}, {"role", nullptr}, {"version", "3"}}, "", "", "", 0},
      {{{"version", 2.5}}, "", "", "", 0},
      {{{"version", Json(std::uint64_t{1} << 63)}}, "", "", "", 0},
      {{{"version", -2}}, "", "", "", -2},
      {Json::array({1, 2}), "", "", "", 0},
  };
  for (const auto& c : cases) {
    fake().add_rule(Match::path("GET", "/organization/keys"), Action::reply(200, c.reply));
    auto r = load("bob");
    // Even an array as the reply gives an organisation record with defaults, not an error and not
    // an empty optional.
    ASSERT_TRUE(r && *r) << c.reply;
    EXPECT_EQ((*r)->org_id, c.id) << c.reply;
    EXPECT_EQ((*r)->name, c.name) << c.reply;
    EXPECT_EQ((*r)->role, c.role) << c.reply;
    EXPECT_EQ((*r)->version, c.version) << c.reply;
    EXPECT_FALSE((*r)->key);
  }
}

TEST_F(OrgKeys, AKeyHolderHandsSharesToMembersWithoutOne) {
  organisation("o1", {{"alice", "member"}, {"bob", "member"}, {"carol", "member"}});
  ASSERT_TRUE(load("alice"));
  ASSERT_TRUE(load("bob"));
  const Key32 key = Key32::random();
  hand_out("o1", key, 2);  // alice and bob have shares; carol has no key pair yet
  // This load publishes carol's key pair. She holds no key herself, so until a key holder loads
  // she stays without one.
  ASSERT_TRUE(load("carol"));
  EXPECT_FALSE(vault_of("carol")->org_keys()->key);

  // Bob, whatever his role, gives carol her share.
  mark();
  ASSERT_TRUE(load("bob"));
  // The share goes out within the same load that opened bob's own key, without a separate listing
  // of the members.
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /organization/keys",
                                                   "POST /organization/keys/shares"}));
  const Json posted = last_body("POST", "/organization/keys/shares");
  // The version is sent with the shares because carol must open hers under the same label.
  EXPECT_EQ(posted["version"], 2);
  // Members that already hold a share are left out, so one entry remains of three members.
  ASSERT_EQ(posted["shares"].size(), 1u);
  EXPECT_EQ(posted["shares"][0]["username"], "carol");
  // The public key goes along exactly as the platform stores it, which ties the share to the key
  // it was made for.
  EXPECT_EQ(posted["shares"][0]["public_key"], fake().state()["keypairs"]["carol"]["public_key"]);

  ASSERT_TRUE(load("carol"));
  ASSERT_TRUE(vault_of("carol")->org_keys()->key);
  EXPECT_TRUE(*vault_of("carol")->org_keys()->key == key);
}

TEST_F(OrgKeys, DistributionSkipsMembersWithoutTextKeysAndStopsOnAnUndecodableOne) {
  organisation("o1", {{"alice", "admin"}});
  ASSERT_TRUE(load("alice"));
  const Key32 key = Key32::random();
  // alice needs a share that opens, since distribution starts only once the key is known.
  hand_out("o1", key, 1);
  // Reused below as a valid public key for several invented members. Only its form matters there.
  const Json alice_key = fake().state()["keypairs"]["alice"]["public_key"];

  // Copies alice's real share into the reply, so that the key opens in each case and the member
  // list is the only thing that varies.
  auto reply = [&](Json members) {
    Json r = fake().state()["orgs"]["o1"];
    return Json{{"organization", {{"id", "o1"}, {"name", "Acme"}}},
                {"role", "admin"},
                {"version", 1},
                {"key_check", org_key_check(key)},
                {"my_share", {{"epk", r["shares"]["alice"]["epk"]}, {"box", r["shares"]["alice"]["box"]}}},
                {"members", members}};
  };
  // Only the boolean true counts as holding a share: w with the text "true" gets one, z does not.
  // In the two error cases a comes before b and has a good key, yet nothing is posted, because the
  // shares are all built before any is sent.
  const struct {
    const char* what;
    Json members;
    std::vector<std::string> shared_with;  // nullopt-like: empty and no POST
    std::string error;
  } cases[] = {
      {"members missing", nullptr, {}, ""},
      {"members of another type", "alice", {}, ""},
      {"keys that are not texts and members that hold a share",
       {{{"username", "x"}, {"public_key", 5}}, {{"username", "y"}},
        {{"username", "z"}, {"public_key", alice_key}, {"has_share", true}},
        {{"username", "w"}, {"public_key", alice_key}, {"has_share", "true"}}, "pas un membre"},
       {"w"}, ""},
      {"one undecodable key stops all",
       {{{"username", "a"}, {"public_key", alice_key}}, {{"username", "b"}, {"public_key", "AAAA"}}},
       {}, "clé publique invalide"},
      {"one unreadable key stops all",
       {{{"username", "a"}, {"public_key", alice_key}}, {{"username", "b"}, {"public_key", "!"}}},
       {}, "clé publique illisible"},
  };
  for (const auto& c : cases) {
    Json members = c.members;
    Json r = reply(members);
    // In the table null means that the member list is left out of the reply altogether.
    if (members.is_null()) r.erase("members");
    fake().add_rule(Match::path("GET", "/organization/keys"), Action::reply(200, r));
    // Without a new mark, last_body() could return the shares posted in an earlier round.
    mark();
    auto loaded = load("alice");
    if (!c.error.empty()) {
      ASSERT_FALSE(loaded) << c.what;
      EXPECT_EQ(loaded.error(), c.error) << c.what;
      // The organisation key stays known: distribution is tried again at the next listing.
      ASSERT_TRUE(vault_of("alice")->org_keys()->key) << c.what;
    } else {
      ASSERT_TRUE(loaded) << c.what << ": " << loaded.error();
    }
    const Json posted = last_body("POST", "/organization/keys/shares");
    std::vector<std::string> names;
    // No post since the mark gives null, so the list of names stays empty and is compared with an
    // empty expectation.
    if (!posted.is_null()) {
      for (const auto& s : posted["shares"]) names.push_back(s["username"]);
    }
    EXPECT_EQ(names, c.shared_with) << c.what;
  }
}

// A 404 to the shares that a key holder hands out changes nothing here: they are handed out
// again at the next listing. A 404 to a new key or a new key pair means the platform did not
// store it: used here, it would seal data that nobody can open after the next start.
TEST_F(OrgKeys, NotFoundToNewSharesIsNoFailureButToANewKeyOrKeyPairItIs) {
  organisation("o1", {{"alice", "admin"}, {"bob", "member"}});
  ASSERT_TRUE(load("alice"));
  const Key32 key = Key32::random();
  hand_out("o1", key, 1);
  ASSERT_TRUE(load("bob"));  // bob has a key pair now but no share
  fake().add_rule(Match::path("POST", "/organization/keys/shares"), Action::reply(404, {{"error", "x"}}));
  auto r = load("alice");
  ASSERT_TRUE(r && *r) << (r ? "" : r.error());
  // The refused post did not undo the key that alice had just opened from her own share.
  EXPECT_TRUE((*r)->key);

  fake().patch_state({{"orgs", {{"o1", {{"rotation_needed", true}}}}}});
  fake().add_rule(Match::path("POST", "/organization/keys"), Action::reply(404, {{"error", "x"}}));
  auto rotated = load("alice");
  ASSERT_FALSE(rotated);
  EXPECT_EQ(rotated.error(), "404 Not Found : x");
  ASSERT_TRUE(vault_of("alice")->org_keys());
  // The key and its version must stay together: version 2 with the old key, or the new key with
  // version 1, would seal texts under a label that nobody else uses.
  EXPECT_EQ(vault_of("alice")->org_keys()->version, 1);
  EXPECT_EQ(vault_of("alice")->org_keys()->key, key);

  // A key pair that the platform did not store is not used either.
  vaults_.erase("carol");
  fake().add_rule(Match::path("PUT", "/account/keypair"), Action::reply(404, {{"error", "x"}}));
  mark();
  auto carol = load("carol");
  ASSERT_FALSE(carol);
  EXPECT_EQ(carol.error(), "404 Not Found : x");
  // Nothing is cached, so a later load starts again with the reading and makes another pair.
  EXPECT_FALSE(vault_of("carol")->account_keypair());
  // The load stops at the refused storing and does not go on to ask for the organisation.
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /account/keypair", "PUT /account/keypair"}));
}

// A rotation draws a new key, raises the version by one, opens each shared workflow under the old
// key and version, seals it again under the new ones, and makes new shares. All of this has to
// agree, as the old key opens nothing sealed afterwards.
TEST_F(OrgKeys, RotationResealsSharedWorkflowsAndSharesWithEveryMember) {
  organisation("o1", {{"alice", "admin"}, {"bob", "member"}});
  ASSERT_TRUE(load("alice"));
  ASSERT_TRUE(load("bob"));
  const Key32 key = Key32::random();
  hand_out("o1", key, 4);
  // Two shared workflows: one sealed under version 4, one from version 3 without key_version
  // on record (opened under the current version, so sealed under 4 too).
  auto shared = [&](const std::string& id, const std::string& title, Json key_version) {
    // Title and content are sealed under version 4 whatever the record's key_version says, so w2
    // with null opens only if the current version is used for it. The content repeats the title,
    // which lets the two be matched later.
    return Json{{"id", id}, {"owner", "bob"}, {"shared", true}, {"org", "o1"},
                {"kind", "k"}, {"created_at", 1.0}, {"updated_at", 2.5},
                {"title", seal_for_org(key, title, "o1", 4)},
                {"content", seal_for_org(key, title + " : contenu", "o1", 4)},
                {"key_version", key_version}};
  };
  fake().patch_state({{"workflows", {{"w1", shared("w1", "Audit", 4)},
                                     {"w2", shared("w2", "Bilan", nullptr)}}},
                      {"orgs", {{"o1", {{"rotation_needed", "true"}}}}}});
  // "true" as a text is not a request to rotate.
  ASSERT_TRUE(load("alice"));
  EXPECT_EQ(fake().state()["orgs"]["o1"]["version"], 4);

  fake().patch_state({{"orgs", {{"o1", {{"rotation_needed", true}}}}}});
  mark();
  auto r = load("alice");
  ASSERT_TRUE(r && *r) << (r ? "" : r.error());
  // The workflows are read before the new key is posted. The key check, the shares and the
  // resealed texts then go in a single request, so no separate step can leave some texts under the
  // old key.
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /organization/keys",
                                                   "GET /workflows/shared?all=1",
                                                   "POST /organization/keys"}));
  const auto cache = vault_of("alice")->org_keys();
  ASSERT_TRUE(cache && cache->key);
  EXPECT_EQ(cache->version, 5);
  EXPECT_FALSE(*cache->key == key);

  const Json posted = last_body("POST", "/organization/keys");
  EXPECT_EQ(posted["version"], 5);
  // The check is computed from the cached key, so it ties what alice now uses to what the platform
  // was told.
  EXPECT_EQ(posted["key_check"], org_key_check(*cache->key));
  EXPECT_EQ(posted["shares"].size(), 2u);  // alice and bob
  ASSERT_EQ(posted["workflows"].size(), 2u);
  for (const auto& w : posted["workflows"]) {
    // The time goes back as it was read: sealing again does not count as an edit of the workflow.
    EXPECT_EQ(w["updated_at"], 2.5);
    // Opening with the new key under version 5 fails for text still sealed with the old key or
    // labelled with version 4.
    auto title = open_for_org(*cache->key, w["title"].get<std::string>(), "o1", 5);
    ASSERT_TRUE(title) << title.error();
    auto content = open_for_org(*cache->key, w["content"].get<std::string>(), "o1", 5);
    ASSERT_TRUE(content);
    // Compares within one record, so the order of the posted workflows does not matter and a
    // content put under the wrong title is noticed.
    EXPECT_EQ(*content, *title + " : contenu");
  }

  // Bob opens the new key from his new share.
  ASSERT_TRUE(load("bob"));
  ASSERT_TRUE(vault_of("bob")->org_keys()->key);
  EXPECT_TRUE(*vault_of("bob")->org_keys()->key == *cache->key);
}

TEST_F(OrgKeys, ARotationThatCannotOpenAWorkflowChangesNothing) {
  organisation("o1", {{"alice", "admin"}});
  ASSERT_TRUE(load("alice"));
  const Key32 key = Key32::random();
  hand_out("o1", key, 2);
  // The title was sealed with the same key but under version 1, while the record says 2. The
  // version in the label is enough to make it unopenable, although the content would open.
  fake().patch_state(
      {{"workflows",
        {{"w1", {{"id", "w1"}, {"owner", "alice"}, {"shared", true}, {"org", "o1"},
                 {"title", seal_for_org(key, "Audit", "o1", 1)},  // under an older version
                 {"content", seal_for_org(key, "c", "o1", 2)}, {"key_version", 2}}}}},
       {"orgs", {{"o1", {{"rotation_needed", true}}}}}});
  auto r = load("alice");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), vault::kWrongKeyOrContext);
  // The failure comes before anything is posted, so the platform keeps the old key, the old shares
  // and the workflows as they were.
  EXPECT_EQ(count(requests(), "POST /organization/keys"), 0u);
  const auto cache = vault_of("alice")->org_keys();
  ASSERT_TRUE(cache && cache->key);  // the previous key stays
  // Version 2 with the old key still matches the platform's state, so texts sealed with it stay
  // readable to the other members.
  EXPECT_EQ(cache->version, 2);
  EXPECT_TRUE(*cache->key == key);
}

TEST_F(OrgKeys, PlatformFailuresEndTheLoadingWithTheirText) {
  organisation("o1", {{"alice", "admin"}});
  // Each case breaks one of the first three requests of a load, in their order. A 401 gives the
  // sign-in message in place of the platform's own text.
  const struct {
    Match match;
    int status;
    std::string error;
    bool cache_filled;
  } cases[] = {
      {Match::path("GET", "/account/keypair"), 503, "503 Service Unavailable : en maintenance",
       false},
      {Match::path("PUT", "/account/keypair"), 500, "500 Internal Server Error : en maintenance",
       false},
      {Match::path("GET", "/organization/keys"), 401, "non authentifié", false},
  };
  for (const auto& c : cases) {
    mark();
    // A cached pair would skip both key pair requests, so the vault is made anew in each round.
    vaults_.erase("alice");
    // Removing the stored pair forces the load to make one, without which the PUT of the second
    // case would not be sent.
    fake().patch_state({{"keypairs", nullptr}});
    fake().add_rule(c.match, Action::reply(c.status, {{"error", "en maintenance"}}));
    auto r = load("alice");
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
    // The cache is filled from the organisation's reply, and none of these cases gets that far.
    EXPECT_EQ(vault_of("alice")->org_keys().has_value(), c.cache_filled);
  }
}

}  // namespace
}  // namespace telva::workflows::test
