#include "ssh_identity.h"

#include "digest.h"
#include "sshd_fixture.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace brek;
using namespace brek::ssh_identity;
using brek::testing::TempDir;

namespace {
std::string wire(std::string_view s) {
    std::string out(4, '\0');
    out[0] = char(s.size() >> 24), out[1] = char(s.size() >> 16), out[2] = char(s.size() >> 8), out[3] = char(s.size());
    return out + std::string(s);
}
std::string ed25519(size_t len = 32, std::string extra = "", std::string name = "ssh-ed25519") {
    return "ssh-ed25519 " + digest::base64_encode(wire(name) + wire(std::string(len, 'k')) + extra);
}
}  // namespace

TEST(SshIdentity, NormalizeChecksStructure) {
    auto one = normalize({ed25519() + " comment", ed25519() + " other"});
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, std::vector<std::string>{ed25519()});
    struct Case {
        std::string key;
        const char* error;
    } cases[] = {
        {ed25519(31), "invalid SSH public key structure"},
        {ed25519(33), "invalid SSH public key structure"},
        {ed25519(32, "x"), "invalid SSH public key structure"},
        {ed25519(32, "", "ssh-rsa"), "SSH key algorithm mismatch"},
        {"ssh-ed25519-cert-v01@openssh.com " + digest::base64_encode(wire("ssh-ed25519-cert-v01@openssh.com")),
         "unsupported SSH identity algorithm (certificates/CA enrollment require explicit support)"},
        {"ssh-ed25519", "missing SSH public key"},
        {"ssh-ed25519 @@@@", "invalid SSH key encoding"},
        {"ssh-ed25519 AAAA\nx", "invalid SSH public key"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize({c.key}).error().message, c.error) << c.key;
    EXPECT_EQ(normalize({}).error().message, "SSH identity requires 1..16 verified public keys");
    EXPECT_EQ(normalize(std::vector<std::string>(17, ed25519())).error().message,
              "SSH identity requires 1..16 verified public keys");
}

TEST(SshIdentity, EnrollPinsOnceAndWritesKnownHosts) {
    TempDir tmp;
    auto store = IdentityStore::open(tmp.path() / "trust");
    ASSERT_TRUE(store);
    EXPECT_NE(store->get("m").error().message.find("identity not enrolled"), std::string::npos);
    auto first = store->enroll("m", {ed25519()}, "test");
    ASSERT_TRUE(first);
    auto same = store->enroll("m", {ed25519() + " c"}, "again");
    ASSERT_TRUE(same);
    EXPECT_EQ(same->enrolled_ms, first->enrolled_ms);
    EXPECT_EQ(same->source, "test");
    const std::string other = "ssh-ed25519 " + digest::base64_encode(wire("ssh-ed25519") + wire(std::string(32, 'j')));
    EXPECT_EQ(store->enroll("m", {other}, "x").error().message,
              "SSH identity is already pinned; refusing silent replacement");
    EXPECT_EQ(store->get("m")->keys, std::vector<std::string>{ed25519()});
    EXPECT_EQ(first->alias(), "brek-node-" + digest::sha256_hex(ed25519() + "\n").substr(0, 32));
    auto kh = store->known_hosts("m");
    ASSERT_TRUE(kh);
    EXPECT_EQ(brek::testing::read_text_file(kh->second), first->alias() + " " + ed25519() + "\n");
    EXPECT_TRUE(first->fingerprints()[0].starts_with("SHA256:"));

    std::ofstream(store->record_path("m"), std::ios::trunc) << std::string(kMaxRecordBytes + 1, ' ');
    EXPECT_EQ(store->get("m").error().message, "SSH identity record exceeds size limit");
}

TEST(SshIdentity, KnownHostsLookupOutput) {
    auto keys = parse_known_hosts_matches("# Host h found: line 1\nh " + ed25519() + "\n");
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->size(), 1u);
    EXPECT_EQ(parse_known_hosts_matches("*.lan " + ed25519()).error().message,
              "wildcard known_hosts trust is not an exact identity anchor");
    EXPECT_EQ(parse_known_hosts_matches("@revoked h " + ed25519()).error().message,
              "marked/revoked/CA known_hosts entries cannot be silently imported");
    EXPECT_EQ(parse_known_hosts_matches("# only\n").error().message, "SSH identity requires 1..16 verified public keys");
}
