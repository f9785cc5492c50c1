// Starting and stopping the mesh hub through the flat interface.

#include "brek.h"
#include "tests/home_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

// A listening loopback socket on a port the system picks.
int listener(uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

std::string ask(uint16_t port, const std::string& line) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "(no connection)";
    }
    std::string out = line + "\n";
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    std::string answer;
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') answer += c;
    ::close(fd);
    return answer;
}

TEST(MeshFlat, StartReportsABusyPortAndServesOnAFreeOne) {
    brek::testing::TestHome home;
    uint16_t busy = 0;
    int taken = listener(busy);
    EXPECT_EQ(brek_mesh_start(busy), -1);
    ::close(taken);

    uint16_t port = 0;
    ::close(listener(port));
    ASSERT_EQ(brek_mesh_start(port), 0);
    EXPECT_EQ(ask(port, R"({"type":"ping"})"), R"({"type":"pong"})");
    brek_mesh_stop();
    EXPECT_EQ(ask(port, R"({"type":"ping"})"), "(no connection)");
}

// Owned text from the flat interface.
std::string take(char* s) {
    std::string out = s ? s : "(null)";
    brek_free_string(s);
    return out;
}

TEST(MeshFlat, HubChoiceIsTakenOnlyWhenNewer) {
    brek::testing::TestHome home;
    EXPECT_EQ(take(brek_hub_get()), "null");
    EXPECT_EQ(brek_hub_set(R"({"host":"mini.local","set_at_ms":1000,"set_by":"app"})"), 1);
    EXPECT_EQ(brek_hub_set(R"({"host":"studio","set_at_ms":1000})"), 0);
    EXPECT_EQ(brek_hub_set(R"({"host":"  ","set_at_ms":2000})"), 0);
    EXPECT_EQ(brek_hub_set("not json"), 0);
    EXPECT_EQ(brek_hub_set(nullptr), 0);
    EXPECT_EQ(take(brek_hub_get()), R"({"host":"mini.local","hosts":[],"set_at_ms":1000.0,"set_by":"app"})");
    // Without a time the choice is made now, which is newer.
    EXPECT_EQ(brek_hub_set(R"({"host":"studio"})"), 1);
    EXPECT_NE(take(brek_hub_get()).find("\"studio\""), std::string::npos);
}

}  // namespace
