// Mac asks, the user's answers, receipt reports and the push sender through
// the flat functions, in a fresh home folder.

#include "brek.h"
#include "tests/home_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

class PaneFlatTest : public ::testing::Test {
protected:
    brek::testing::TestHome m_home;
};

nlohmann::json take(char* text) {
    EXPECT_NE(text, nullptr);
    if (!text) return {};
    auto j = nlohmann::json::parse(text);
    brek_free_string(text);
    return j;
}

TEST_F(PaneFlatTest, AMacAskOpensClosesAndReportsItsState) {
    // At the Mac: stays on the Mac; away from it: to the phone.
    EXPECT_FALSE(brek_mac_ask_open("mac-ask-a1", "Send mail", "Send it to Ann?", nullptr, false));
    EXPECT_TRUE(brek_mac_ask_open("mac-ask-a2", "Send mail", "Send it to Bo?", "idle", false));
    EXPECT_FALSE(brek_mac_ask_open(nullptr, "t", "q", "idle", false));
    EXPECT_FALSE(brek_mac_ask_open("mac-ask-a3", "t", "\xff", "idle", false));
    EXPECT_EQ(take(brek_mac_ask_state("mac-ask-a1")), (nlohmann::json{{"open", true}}));
    EXPECT_EQ(take(brek_mac_ask_state("\xff")), (nlohmann::json{{"by", "closed"}, {"open", false}}));

    EXPECT_EQ(brek_mac_ask_reroute("mac-ask-a1", "locked", true), 3);
    EXPECT_EQ(brek_mac_ask_reroute("mac-ask-a1", "locked", true), 0);
    EXPECT_EQ(brek_mac_ask_reroute(nullptr, nullptr, true), 0);
    EXPECT_TRUE(brek_mac_ask_spoken("no, don't send it"));
    EXPECT_EQ(take(brek_mac_ask_state("mac-ask-a1")),
              (nlohmann::json{{"answer", "deny"}, {"by", "voice"}, {"open", false}}));

    brek_mac_ask_close("mac-ask-a2", nullptr, "mac");  // incomplete: nothing happens
    EXPECT_EQ(take(brek_mac_ask_state("mac-ask-a2")), (nlohmann::json{{"open", true}}));
    brek_mac_ask_close("mac-ask-a2", "approve", "mac");
    EXPECT_EQ(take(brek_mac_ask_state("mac-ask-a2")),
              (nlohmann::json{{"answer", "approve"}, {"by", "mac"}, {"open", false}}));
}

TEST_F(PaneFlatTest, TheAppAnswersAsTheUser) {
    ASSERT_TRUE(brek_mac_ask_open("mac-ask-b1", "Pay", "Pay the invoice?", "locked", false));
    nlohmann::json mine;
    for (const auto& d : take(brek_decisions_open_json()))
        if (d["id"] == "mac-ask-b1") mine = d;
    ASSERT_TRUE(mine.is_object());
    EXPECT_FALSE(mine.contains("answer_token"));  // the list never hands out the token
    EXPECT_EQ(take(brek_decision_answer("mac-ask-b1", "Approve"))["code"], 400);
    EXPECT_EQ(take(brek_decision_answer("mac-ask-b1", "approve")), (nlohmann::json{{"code", 200}, {"status", "taken"}}));
    EXPECT_EQ(take(brek_decision_answer("mac-ask-b1", "deny"))["status"], "closed");
    EXPECT_EQ(take(brek_decision_answer("nope", "deny"))["code"], 404);
}

TEST_F(PaneFlatTest, TheAppReportsReceiptsAndTheSenderIsRegistered) {
    EXPECT_EQ(take(brek_receipt_report("{\"key\":\"notify:1\",\"state\":\"seen\"}")),
              (nlohmann::json{{"code", 404}, {"status", "unknown"}}));
    EXPECT_EQ(take(brek_receipt_report("not json"))["code"], 400);
    EXPECT_EQ(take(brek_receipt_report(nullptr))["code"], 400);
    brek_set_apns_fn([](const char*) -> char* { return ::strdup("{\"status\":200}"); });
    brek_set_apns_fn(nullptr);
    char* name = brek_tailnet_name();
    ASSERT_NE(name, nullptr);
    brek_free_string(name);
}

}  // namespace

namespace {

// A loopback port free a moment ago.
uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// One request line to the hub, its first reply line.
std::string hub_request(uint16_t port, const std::string& line) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string out = line + "\n";
        (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
            reply.append(buf, static_cast<size_t>(n));
            if (reply.find('\n') != std::string::npos) break;
        }
    }
    ::close(fd);
    return reply.substr(0, reply.find('\n'));
}

}  // namespace

TEST_F(PaneFlatTest, TheHubShowsItsClientsTheOpenDecisions) {
    const uint16_t port = free_port();
    ASSERT_EQ(brek_mesh_start(port), 0);
    ASSERT_TRUE(brek_mac_ask_open("mac-ask-hub1", "Send mail", "Send it to Cy?", "idle", false));
    const auto hello = nlohmann::json::parse(hub_request(port, "{\"type\":\"hello\"}"), nullptr, false);
    brek_mac_ask_close("mac-ask-hub1", "deny", "mac");
    brek_mesh_stop();
    ASSERT_TRUE(hello.is_object()) << hello.dump();
    bool found = false;
    for (const auto& d : hello.value("decisions", nlohmann::json::array()))
        found = found || (d.value("id", "") == "mac-ask-hub1" && d.value("question", "") == "Send it to Cy?");
    EXPECT_TRUE(found) << hello.dump();
}
