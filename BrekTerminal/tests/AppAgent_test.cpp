// The app agent against a real accessibility bus (a session bus and
// at-spi2-core's launcher of our own) and another application: this test
// program run again as a small window of known controls on an Xvfb of its own.

#include "AppAgent.h"
#include "brek.h"

#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QSocketNotifier>
#include <QVBoxLayout>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Waits for a child up to `ms`, then ends it; true when it ended by itself.
bool reap(pid_t pid, int ms) {
    for (int i = 0; i < ms / 10; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
}

// A session bus and the accessibility bus launcher in a process group of their
// own, and the window program; all stopped when the test program ends.
class AccessibleWorld {
public:
    static AccessibleWorld& get() {
        static AccessibleWorld world;
        return world;
    }
    bool ready() const { return m_ready; }
    const std::string& why() const { return m_why; }
    pid_t window_program() const { return m_window; }

    ~AccessibleWorld() {
        if (m_window > 0) {
            ::close(m_window_stdin);  // the window program quits at end of input
            reap(m_window, 5000);
        }
        if (m_buses > 0) {
            ::kill(-m_buses, SIGTERM);
            reap(m_buses, 3000);
            ::kill(-m_buses, SIGKILL);
        }
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

private:
    AccessibleWorld() {
        char tmpl[] = "/tmp/brek-a11y-XXXXXX";
        m_dir = ::mkdtemp(tmpl);
        const std::string address = "unix:path=" + m_dir + "/bus";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        ::unsetenv("AT_SPI_BUS_ADDRESS");
        const std::string script = "dbus-daemon --session --nofork --address='" + address +
                                   "' & for i in $(seq 200); do [ -S '" + m_dir +
                                   "/bus' ] && break; sleep 0.05; done; exec /usr/libexec/at-spi-bus-launcher "
                                   "--launch-immediately --a11y=1";
        m_buses = ::fork();
        if (m_buses == 0) {
            ::setpgid(0, 0);
            ::execlp("sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::setpgid(m_buses, m_buses);

        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        m_window = ::fork();
        if (m_window == 0) {
            ::dup2(fds[0], 0);
            ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
            ::execl("/proc/self/exe", "brek_app_agent_tests", "--gtest_filter=AppAgentWindow.DISABLED_ShowsKnownControls",
                    "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[0]);
        m_window_stdin = fds[1];

        // Ready once the window's application shows on the bus.
        for (int i = 0; i < 300 && !m_ready; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const json apps = json::parse(AppAgent::handle("apps", "{}"), nullptr, false);
            if (!apps.contains("apps")) {
                m_why = apps.dump();
                continue;
            }
            for (const auto& a : apps["apps"]) m_ready = m_ready || a.value("name", "") == "Notebook";
            if (!m_ready) m_why = apps.dump();
        }
    }

    std::string m_dir;
    pid_t m_buses = -1;
    pid_t m_window = -1;
    int m_window_stdin = -1;
    bool m_ready = false;
    std::string m_why = "not started";
};

json act(std::string_view action, json payload) {
    payload["app"] = "Notebook";
    return json::parse(AppAgent::handle(action, payload.dump()));
}

json observe() {
    return act("observe", {{"structured", true}});
}

const json* element(const json& observed, const std::string& name) {
    for (const auto& e : observed["elements"])
        if (e.value("name", "") == name) return &e;
    return nullptr;
}

class AppAgentBus : public ::testing::Test {
protected:
    void SetUp() override {
        auto& world = AccessibleWorld::get();
        ASSERT_TRUE(world.ready()) << world.why();
    }
};

}  // namespace

TEST(AppAgentWords, ConsequentialNamesAreWholeWords) {
    const std::pair<const char*, bool> cases[] = {{"Send", true},
                                                  {"Delete Note", true},
                                                  {"Empty Trash…", true},
                                                  {"Quit Notebook", true},
                                                  {"Sender", false},
                                                  {"Resend", false},
                                                  {"Save", false},
                                                  {"Export as PDF", false},
                                                  {"Sign Out of iCloud", true},
                                                  {"", false}};
    for (const auto& [name, want] : cases) EXPECT_EQ(AppAgent::consequential(name), want) << name;
}

// The other application: run by AccessibleWorld, never on its own.
TEST(AppAgentWindow, DISABLED_ShowsKnownControls) {
    QApplication::setApplicationName("Notebook");
    QMainWindow window;
    window.setWindowTitle("Kitchen notes");
    auto* central = new QWidget(&window);
    auto* layout = new QVBoxLayout(central);
    auto* search = new QLineEdit(central);
    search->setAccessibleName("Search notes");
    auto* password = new QLineEdit(central);
    password->setAccessibleName("Password");
    password->setEchoMode(QLineEdit::Password);
    password->setText("hunter2");
    auto* add = new QPushButton("New Note", central);
    auto* remove = new QPushButton("Delete Note", central);
    auto* share = new QPushButton("Share", central);
    share->setEnabled(false);
    for (QWidget* w : std::initializer_list<QWidget*>{search, password, add, remove, share}) layout->addWidget(w);
    window.setCentralWidget(central);
    QMenu* file = window.menuBar()->addMenu("File");
    QObject::connect(file->addAction("Export as PDF"), &QAction::triggered,
                     [&window] { window.setWindowTitle("Kitchen notes (exported)"); });
    QObject::connect(add, &QPushButton::clicked, [&window] { window.setWindowTitle("Kitchen notes (1)"); });
    QObject::connect(remove, &QPushButton::clicked, [&window] { window.setWindowTitle("deleted"); });
    window.show();

    // Runs until the test that started it closes its input.
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&input] {
        char buf[64];
        if (::read(0, buf, sizeof buf) <= 0) {
            input.setEnabled(false);
            QApplication::quit();
        }
    });
    QApplication::exec();
}

TEST_F(AppAgentBus, ObservesAnotherApplicationsControlsWithStableRefs) {
    const json first = observe();
    ASSERT_EQ(first.value("app", ""), "Notebook") << first.dump(2);
    EXPECT_TRUE(first.value("window", "").starts_with("Kitchen notes")) << first["window"];

    const json* search = element(first, "Search notes");
    ASSERT_NE(search, nullptr) << first.dump(2);
    EXPECT_EQ((*search)["role"], "searchfield");
    EXPECT_EQ((*search)["region"], "window \"" + first["window"].get<std::string>() + "\"");
    const json* add = element(first, "New Note");
    ASSERT_NE(add, nullptr);
    EXPECT_EQ((*add)["role"], "button");
    EXPECT_EQ((*add)["kind"], "control");
    EXPECT_EQ((*element(first, "Delete Note"))["kind"], "consequential");
    EXPECT_EQ((*element(first, "Share"))["state"], json::array({"disabled"}));
    const json* export_pdf = element(first, "Export as PDF");
    ASSERT_NE(export_pdf, nullptr) << "menu commands are listed without opening menus";
    EXPECT_EQ((*export_pdf)["menu_path"], json::array({"File", "Export as PDF"}));
    EXPECT_EQ((*export_pdf)["kind"], "menu_item");

    // A password field's text never leaves the application.
    EXPECT_EQ(first.dump().find("hunter2"), std::string::npos);

    const json again = observe();
    EXPECT_EQ((*element(again, "New Note"))["ref"], (*add)["ref"]);
    const json lines = act("observe", json::object());
    EXPECT_NE(lines.value("observation", "").find((*add)["ref"].get<std::string>() + " button \"New Note\""),
              std::string::npos)
        << lines.dump(2);

    // Without the embedder, a query keeps the lines sharing its words, most first.
    const std::string found = act("observe", {{"query", "export the PDF"}})["observation"];
    const auto lines_found = std::count(found.begin(), found.end(), '\n');
    EXPECT_EQ(lines_found, 1) << found;
    EXPECT_NE(found.find("(2.00) " + (*export_pdf)["ref"].get<std::string>() + " menuitem \"Export as PDF\""),
              std::string::npos)
        << found;
}

TEST_F(AppAgentBus, PressesAndFillsWhatIsSafeAndRefusesTheRest) {
    const json seen = observe();
    auto ref = [&](const char* name) {
        const json* e = element(seen, name);
        return e ? (*e)["ref"].get<std::string>() : std::string("missing");
    };

    json filled = act("fill", {{"ref", ref("Search notes")}, {"text", "kitchen"}});
    EXPECT_EQ(filled.value("effect", ""), "changed") << filled.dump();
    EXPECT_EQ((*element(observe(), "Search notes")).value("value", ""), "kitchen");

    json pressed = act("click", {{"ref", ref("New Note")}});
    EXPECT_EQ(pressed.value("effect", ""), "changed") << pressed.dump();
    EXPECT_EQ(observe()["window"], "Kitchen notes (1)");

    json menu = act("menu", {{"path", {"file", "Export as PDF"}}});
    EXPECT_EQ(menu.value("effect", ""), "changed") << menu.dump();
    EXPECT_EQ(observe()["window"], "Kitchen notes (exported)");

    const std::pair<json, std::string> refusals[] = {
        {act("click", {{"ref", ref("Delete Note")}, {"confirm", true}}), "'Delete Note' is consequential"},
        {act("click", {{"ref", ref("Share")}}), "'Share' is disabled"},
        {act("click", {{"ref", "a999999"}}), "unknown ref 'a999999'; observe again"},
        {act("fill", {{"ref", ref("New Note")}, {"text", "x"}}), "'New Note' is not a text field"},
        {act("menu", {{"path", {"File", "Nothing"}}}), "no menu command File › Nothing"},
        {json::parse(AppAgent::handle("observe", R"({"app":"No Such App"})")), "no running application named"},
        {act("read", json::object()), "'read' is not available on this system"},
    };
    for (const auto& [answer, start] : refusals)
        EXPECT_TRUE(answer.value("error", "").starts_with(start)) << answer.dump();
    EXPECT_EQ(observe()["window"], "Kitchen notes (exported)") << "a consequential control is never pressed";
}

TEST_F(AppAgentBus, TheCoresStepReadsTheAgentsObservation) {
    AppAgent::registerWithCore();
    auto call = [](const char* origin, json arguments) {
        const std::string request = json{{"jsonrpc", "2.0"},
                                         {"id", 1},
                                         {"method", "tools/call"},
                                         {"params", {{"name", "brek_app"}, {"arguments", std::move(arguments)}}}}
                                        .dump();
        char* raw = origin ? brek_mcp_handle_origin(request.c_str(), origin) : brek_mcp_handle(request.c_str());
        const json answer = json::parse(raw ? raw : "null");
        brek_free_string(raw);
        return answer["result"];
    };
    // No classifier runs here: the step still answers, with the shortlist to pick from and nothing pressed.
    const json result =
        call(nullptr, {{"action", "step"}, {"app", "Notebook"}, {"goal", "add a new note"}, {"execute", true}});
    ASSERT_FALSE(result.value("isError", false)) << result.dump(2);
    const json step = json::parse(result["content"][0]["text"].get<std::string>());
    EXPECT_TRUE(step["decision"].is_null()) << step.dump(2);
    ASSERT_FALSE(step["candidates"].empty()) << step.dump(2);
    EXPECT_EQ(step["candidates"][0]["label"], "button: New Note");
    EXPECT_EQ(step["candidates"][0]["ref"], (*element(observe(), "New Note"))["ref"]);
    EXPECT_NE(observe()["window"], "Kitchen notes (1)") << "nothing is pressed without a choice";

    const json relayed = call("studio", {{"action", "click"}, {"app", "Notebook"}, {"ref", "a1"}});
    EXPECT_TRUE(relayed.value("isError", false));
    EXPECT_EQ(relayed["content"][0]["text"],
              "app: refused for a caller on 'studio' — Mac and browser control are only for agents on this Mac");
    brek_set_app_agent_fn(nullptr);
}

TEST_F(AppAgentBus, AnApplicationThatStopsAnsweringIsNamedAndTheAgentRecovers) {
    const pid_t window = AccessibleWorld::get().window_program();
    ASSERT_EQ(::kill(window, SIGSTOP), 0);
    const json answer = observe();
    ::kill(window, SIGCONT);
    EXPECT_NE(answer.value("error", "").find("not answer"), std::string::npos) << answer.dump();
    EXPECT_EQ(observe().value("app", ""), "Notebook");
}
