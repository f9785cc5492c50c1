#include "brek.h"
#include "tests/home_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Every test gets its own home, data folder and TMPDIR, so the session
// database and the run-time folder with its log files belong to it alone.
class Mirror : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto* t : m_handles) brek_free(t);
    }

    BrekTerminal* idle_terminal() {
        const char* argv[] = {"-c", "sleep 30"};
        auto* t = brek_new_cmd("/bin/sh", argv, 2, nullptr, 80, 24, nullptr, nullptr, 0);
        EXPECT_NE(t, nullptr);
        m_handles.push_back(t);
        return t;
    }

    // Everything the core logged so far, whichever files it went to.
    std::string logged() const {
        std::string all;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(m_home.root(), ec), end; !ec && it != end; it.increment(ec)) {
            if (!it->is_regular_file() || it->path().extension() != ".log") continue;
            std::ifstream in(it->path());
            std::stringstream s;
            s << in.rdbuf();
            all += s.str();
        }
        return all;
    }

    // Log writers may buffer; wait a little for a line to show up.
    // How often the text stands in the one log file that has it most: the
    // flat log routing copies each line into more than one file.
    size_t times_logged(const std::string& needle) const {
        size_t most = 0;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(m_home.root(), ec), end; !ec && it != end; it.increment(ec)) {
            if (!it->is_regular_file() || it->path().extension() != ".log") continue;
            std::ifstream in(it->path());
            std::stringstream s;
            s << in.rdbuf();
            const std::string text = s.str();
            size_t n = 0;
            for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
            most = std::max(most, n);
        }
        return most;
    }

    bool eventually_logged(const std::string& needle) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            if (logged().find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    brek::testing::TestHome m_home;  // first: the handles are freed before it goes
    std::vector<BrekTerminal*> m_handles;
};

const char kInvalidUtf8[] = "\xff\xfe bad";

void grid_changed(void* context, uint16_t cols, uint16_t rows) {
    static_cast<std::vector<std::pair<uint16_t, uint16_t>>*>(context)->emplace_back(cols, rows);
}
void flag_changed(void* context, bool flag) { static_cast<std::vector<bool>*>(context)->push_back(flag); }
void attach_requested(const char*) {}

TEST_F(Mirror, AbsentAndInvalidArgumentsAreIgnored) {
    const uint8_t bytes[] = {'h', 'i'};
    std::vector<std::pair<uint16_t, uint16_t>> sizes;
    std::vector<bool> flags;
    for (const char* name : {static_cast<const char*>(nullptr), kInvalidUtf8}) {
        brek_mirror_register(name, "local", "p", 80, 24);
        brek_mirror_set_tmux_name(name, "t");
        brek_mirror_set_prior_id(name, "old");
        brek_mirror_feed_pty_bytes(name, bytes, sizeof bytes);
        brek_mirror_emit_image(name, bytes, sizeof bytes, 1, 1);
        brek_mirror_mark_mac_active(name, 80, 24);
        brek_mirror_set_callbacks_to_terminal(name, idle_terminal());
        brek_mirror_set_grid_changed_callback(name, &sizes, grid_changed);
        brek_mirror_set_phone_attached_callback(name, &flags, flag_changed);
        brek_mirror_set_phone_connected_callback(name, &flags, flag_changed);
        EXPECT_EQ(brek_mirror_is_phone_attached(name), 0);
        brek_mirror_unregister(name);
    }

    // A registered name with absent buffers, handles and functions.
    brek_mirror_register("s", nullptr, nullptr, 80, 24);
    brek_mirror_feed_pty_bytes("s", nullptr, 5);
    brek_mirror_feed_pty_bytes("s", bytes, 0);
    brek_mirror_emit_image("s", nullptr, 5, 1, 1);
    brek_mirror_emit_image("s", bytes, 0, 1, 1);
    brek_mirror_set_callbacks_to_terminal("s", nullptr);
    brek_mirror_set_grid_changed_callback("s", &sizes, nullptr);
    brek_mirror_set_phone_attached_callback("s", &flags, nullptr);
    brek_mirror_set_phone_connected_callback("s", &flags, nullptr);
    brek_mirror_set_prior_id("s", nullptr);
    brek_mirror_set_prior_id("s", kInvalidUtf8);
    brek_mirror_set_tmux_name("s", nullptr);
    brek_mirror_set_attach_callback(attach_requested);
    brek_mirror_set_attach_callback(nullptr);
    EXPECT_EQ(brek_mirror_is_phone_attached("s"), 0);
    brek_mirror_unregister("s");

    EXPECT_TRUE(sizes.empty());
    EXPECT_TRUE(flags.empty());
}

// The application's usual life of a pane: register, bind, feed, work on the
// Mac, register again, unregister, and only then free the handle. Without a
// phone no callback fires and nothing is attached.
TEST_F(Mirror, PaneLifecycleWithoutPhone) {
    auto* term = idle_terminal();
    std::vector<std::pair<uint16_t, uint16_t>> sizes;
    std::vector<bool> attached;
    std::vector<bool> connected;

    brek_mirror_register("pane-1", "local", "proj", 80, 24);
    brek_mirror_set_tmux_name("pane-1", "brek-pane-1");
    brek_mirror_set_callbacks_to_terminal("pane-1", term);
    brek_mirror_set_grid_changed_callback("pane-1", &sizes, grid_changed);
    brek_mirror_set_phone_attached_callback("pane-1", &attached, flag_changed);
    brek_mirror_set_phone_connected_callback("pane-1", &connected, flag_changed);

    const std::string out = "\x1b[1;31mhello\x1b[m world\r\n";
    brek_mirror_feed_pty_bytes("pane-1", reinterpret_cast<const uint8_t*>(out.data()), out.size());
    const uint8_t jpeg[] = {0xff, 0xd8, 0xff, 0xd9};
    brek_mirror_emit_image("pane-1", jpeg, sizeof jpeg, 640, 480);
    brek_mirror_mark_mac_active("pane-1", 100, 30);
    brek_mirror_set_prior_id("pane-1", "earlier-session");
    EXPECT_EQ(brek_mirror_is_phone_attached("pane-1"), 0);

    // Registering again replaces the entry, callbacks included.
    brek_mirror_register("pane-1", "local", "proj", 100, 30);
    EXPECT_EQ(brek_mirror_is_phone_attached("pane-1"), 0);
    brek_mirror_unregister("pane-1");
    brek_mirror_unregister("pane-1");

    EXPECT_TRUE(sizes.empty());
    EXPECT_TRUE(attached.empty());
    EXPECT_TRUE(connected.empty());
    // The handle is still whole after the mirror let go of it.
    EXPECT_EQ(brek_cols(term), 80u);
}

struct SetterCase {
    const char* function;
    void (*setter)(const char*);
    const char* good;
    std::vector<const char*> bad;  // each logs "{function}: parse failed:"
};

TEST_F(Mirror, JsonSettersRefuseBadTextAndKeepState) {
    // Nested past the depth any record has.
    static const std::string kDeep = std::string(100000, '[') + std::string(100000, ']');
    const SetterCase cases[] = {
        {"brek_mirror_set_activity_json", brek_mirror_set_activity_json, R"({"brek-a":1700000000.5,"brek-b":0})",
         // A number too large for a double is refused like any other bad text.
         {"{not json", R"(["brek-a"])", R"({"brek-a":"soon"})", R"({"brek-a":1e999})"}},
        {"brek_mirror_set_activity_by_id_json", brek_mirror_set_activity_by_id_json,
         R"({"12":1700000000.0,"-3":1.0,"abc":2.0,"0":3.0,"7x":4.0})", {"{\"12\":", R"({"12":null})", "42"}},
        {"brek_mirror_set_active_metadata_json", brek_mirror_set_active_metadata_json,
         R"([{"session_id":"s1","machine":"local","display_name":"One","machine_label":"Here",)"
         R"("project_group":"g","machine_color":"#fff"}])",
         {"[{\"session_id\":", R"({"session_id":"s1"})"}},
        {"brek_mirror_set_detached_sessions_json", brek_mirror_set_detached_sessions_json,
         R"([{"session_id":"d1","machine":"local","project":"p","cols":80,"rows":24,"state":"detached"}])",
         {"[{", R"([{"session_id":"d1"}])", R"([{"session_id":"d1","cols":-1e400}])",
          kDeep.c_str()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        const std::string failed = std::string(c.function) + ": parse failed:";
        c.setter(c.good);
        c.setter(nullptr);
        c.setter(kInvalidUtf8);
        c.setter(c.good);
        EXPECT_EQ(logged().find(failed), std::string::npos) << logged();
        for (const char* bad : c.bad) {
            SCOPED_TRACE(bad);
            const size_t before = times_logged(failed);
            c.setter(bad);
            ASSERT_TRUE(eventually_logged(failed));
            EXPECT_EQ(times_logged(failed), before + 1);  // one warning per bad call
        }
    }
}

// Many threads driving the same names at once must neither deadlock nor
// crash: every function takes the registry's lock on its own.
TEST_F(Mirror, ConcurrentCallsFromManyThreads) {
    auto* term = idle_terminal();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([i, term] {
            const std::string name = "shared-" + std::to_string(i % 2);
            const std::string bytes = "line " + std::to_string(i) + "\r\n";
            for (int k = 0; k < 200; ++k) {
                brek_mirror_register(name.c_str(), "local", "p", 80, 24);
                brek_mirror_set_callbacks_to_terminal(name.c_str(), term);
                brek_mirror_feed_pty_bytes(name.c_str(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
                brek_mirror_mark_mac_active(name.c_str(), 90, 30);
                (void)brek_mirror_is_phone_attached(name.c_str());
                brek_mirror_set_activity_json(R"({"shared-0":1.0})");
                if (k % 3 == 0) brek_mirror_unregister(name.c_str());
            }
        });
    }
    for (auto& t : threads) t.join();
    brek_mirror_unregister("shared-0");
    brek_mirror_unregister("shared-1");
    EXPECT_EQ(brek_mirror_is_phone_attached("shared-0"), 0);
}

}  // namespace
