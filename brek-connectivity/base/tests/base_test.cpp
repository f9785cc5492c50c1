// The shared building blocks where a fault would hide in every caller at once.
#include "base/base64.h"
#include "base/error.h"
#include "base/hook.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace brek;
namespace fs = std::filesystem;

namespace {
enum class FirstKind { a = 1 };
enum class SecondKind { b = 1 };
}  // namespace

TEST(BaseError, KindsOfTwoModulesNeverMatchEachOther) {
    const Error tagged = fail(FirstKind::a, "text").error();
    EXPECT_TRUE(tagged.is(FirstKind::a));
    EXPECT_FALSE(tagged.is(SecondKind::b));  // same number, other module
    EXPECT_EQ(tagged.kind<FirstKind>(), FirstKind::a);
    EXPECT_FALSE(tagged.kind<SecondKind>());
    const Error plain = fail("text").error();
    EXPECT_FALSE(plain.is(FirstKind::a));
    EXPECT_EQ(plain.message, tagged.message);
}

TEST(BaseHook, ACallInFlightKeepsItsFunctionWhenTheSlotChanges) {
    Hook<int(int)> hook;
    EXPECT_FALSE(hook.get());
    hook.set([](int x) { return x + 1; });
    auto held = hook.get();
    hook.set([](int x) { return x * 10; });
    EXPECT_EQ((*held)(1), 2);
    EXPECT_EQ((*hook.get())(1), 10);
    hook.set({});  // an empty function clears the slot
    EXPECT_FALSE(hook.get());

    struct Handlers {
        int value = 0;
    };
    Hook<Handlers> handlers;  // a plain value is always installed
    handlers.set(Handlers{});
    ASSERT_TRUE(handlers.get());
    EXPECT_EQ(handlers.get()->value, 0);
}

TEST(BaseBase64, PaddedAndCanonicalDecoding) {
    EXPECT_EQ(base64::encode("hi?"), "aGk/");
    EXPECT_EQ(base64::encode("a", false), "YQ");
    struct Case {
        const char* text;
        const char* padded;     // nullptr: refused
        const char* canonical;  // nullptr: refused
    };
    for (const auto& c : std::initializer_list<Case>{
             {"", "", ""},
             {"YQ==", "a", "a"},
             {"YR==", "a", nullptr},  // stray bits under the padding
             {"aGk=", "hi", "hi"},
             {"aGl=", "hi", nullptr},
             {"YQ", nullptr, nullptr},
             {"Y===", nullptr, nullptr},
             {"YQ=a", nullptr, nullptr},
             {"YQ==YQ==", nullptr, nullptr},
             {"a\nb=", nullptr, nullptr},
         }) {
        auto padded = base64::decode(c.text);
        auto canonical = base64::decode(c.text, base64::Strictness::Canonical);
        EXPECT_EQ(padded.has_value(), c.padded != nullptr) << c.text;
        EXPECT_EQ(canonical.has_value(), c.canonical != nullptr) << c.text;
        if (padded && c.padded) {
            EXPECT_EQ(*padded, c.padded) << c.text;
        }
        if (canonical && c.canonical) {
            EXPECT_EQ(*canonical, c.canonical) << c.text;
        }
    }
    EXPECT_EQ(base64::decode("aG-k").error().message, "invalid symbol '-' at offset 2");
    EXPECT_EQ(base64::decode("aGk/aG-k").error().message, "invalid symbol '-' at offset 6");
    EXPECT_EQ(base64::decode("aG=/aGk/").error().message, "invalid symbol '=' at offset 2");
}

TEST(BaseBase64, EveryLengthAndByteRoundTrips) {
    std::string bytes;
    for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>(i * 37));
    for (size_t n = 0; n <= bytes.size(); n += (n < 12 ? 1 : 37)) {
        const std::string_view part(bytes.data(), n);
        EXPECT_EQ(base64::decode(base64::encode(part), base64::Strictness::Canonical).value_or("?"), part) << n;
        EXPECT_EQ(base64::encode(part, false).size(), (n * 4 + 2) / 3) << n;
    }
}

TEST(BaseJson, StringFormAndMemberLookups) {
    std::string out;
    json::append_string(out, std::string("a\"\\/\b\f\n\r\t\x01\x7f\xc3\xa9", 13));
    EXPECT_EQ(out, std::string("\"a\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\x7f\xc3\xa9\""));

    EXPECT_FALSE(json::parse_strict(R"({"a":{"b":1,"b":2}})"));
    const auto doc = json::parse_strict(R"({"s":"x","n":65535,"big":65536,"neg":-1,"o":null})").value();
    EXPECT_EQ(json::text_member(doc, "s"), "x");
    EXPECT_FALSE(json::text_member(doc, "n"));
    EXPECT_EQ(json::u16_member(doc, "n"), 65535);
    EXPECT_FALSE(json::u16_member(doc, "big"));
    EXPECT_FALSE(json::u16_member(doc, "neg"));
    EXPECT_TRUE(json::member_or_null(doc, "missing").is_null());
    EXPECT_FALSE(json::member(nlohmann::json::array(), "s"));
}

// Outside text may nest without end; every reader refuses it before building
// anything, and counts only real brackets (not those inside strings).
TEST(BaseJson, NestingDeeperThanTheLimitIsRefusedByEveryReader) {
    const auto nested = [](size_t depth, const std::string& open = "[", const std::string& close = "]") {
        std::string out;
        for (size_t i = 0; i < depth; ++i) out += open;
        for (size_t i = 0; i < depth; ++i) out += close;
        return out;
    };
    EXPECT_TRUE(json::parse(nested(json::kMaxDepth)));
    EXPECT_TRUE(json::parse_strict(nested(json::kMaxDepth)));
    for (const std::string& deep : {nested(json::kMaxDepth + 1), nested(100000), std::string(12 << 20, '['),
                                    nested(50000, R"({"a":[)", "]}")}) {
        auto loose = json::parse(deep);
        ASSERT_FALSE(loose);
        EXPECT_EQ(loose.error().message, "JSON nesting exceeds depth limit of 256");
        EXPECT_FALSE(json::parse_strict(deep));
    }
    // An escaped quote does not end the string: the brackets after it are text too.
    const std::string brackets_in_strings = R"({"s":"\")" + std::string(1000, '[') + R"("})";
    ASSERT_TRUE(json::parse(brackets_in_strings)) << json::parse(brackets_in_strings).error().message;
    EXPECT_EQ(json::parse(brackets_in_strings)->at("s").get<std::string>().size(), 1001u);
    // Errors are values, a number out of range included.
    EXPECT_FALSE(json::parse(R"({"s": 1e400})"));
    EXPECT_FALSE(json::parse("{"));
}

// Another local user can take /tmp/brek-<uid> first; the run-time folder then
// moves somewhere private instead of leaving logs and locks nowhere.
TEST(BasePaths, RunTimeFolderTakenByOthersFallsBackToAPrivateOne) {
    const fs::path root = fs::temp_directory_path() / ("brek-run-test-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "tmp");
    fs::create_directories(root / "elsewhere");
    const std::string uid = std::to_string(::getuid());
    const char* saved_tmp = std::getenv("TMPDIR");
    const char* saved_run = std::getenv("XDG_RUNTIME_DIR");
    const std::string tmp_before = saved_tmp ? saved_tmp : "", run_before = saved_run ? saved_run : "";
    ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    fs::create_directory(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);

    EXPECT_EQ(paths::runtime_dir().value(), root / "tmp" / ("brek-" + uid));  // the usual place when free
    fs::remove(root / "tmp" / ("brek-" + uid));
    fs::create_directory_symlink(root / "elsewhere", root / "tmp" / ("brek-" + uid));
    ::testing::internal::CaptureStderr();
    auto dir = paths::runtime_dir();
    auto again = paths::runtime_dir();
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(dir) << dir.error().message;
    EXPECT_EQ(*dir, root / "run" / "brek");
    EXPECT_EQ(again.value_or(""), *dir);
    struct stat st {};
    ASSERT_EQ(::stat(dir->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((root / "elsewhere").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0777, 0700u);  // the link's target is left alone
    EXPECT_NE(said.find("is a link"), std::string::npos) << said;
    EXPECT_EQ(said.find("is a link"), said.rfind("is a link")) << "said more than once: " << said;

    if (::getuid() == 0) {  // a 0777 folder of another user
        fs::remove(root / "tmp" / ("brek-" + uid));
        fs::create_directory(root / "tmp" / ("brek-" + uid));
        ASSERT_EQ(::chown((root / "tmp" / ("brek-" + uid)).c_str(), 65534, 65534), 0);
        fs::permissions(root / "tmp" / ("brek-" + uid), fs::perms::all);
        EXPECT_EQ(paths::runtime_dir().value_or(""), root / "run" / "brek");
    }
    if (saved_tmp) ::setenv("TMPDIR", tmp_before.c_str(), 1); else ::unsetenv("TMPDIR");
    if (saved_run) ::setenv("XDG_RUNTIME_DIR", run_before.c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(root);
}

// A cleaner of the temporary folder may remove the log folder while the
// program runs: the next line makes it again instead of going nowhere.
TEST(BaseLog, ALogFolderRemovedUnderTheProgramIsMadeAgain) {
    log::write(log::Level::Warn, "brek_test.again", "first line");
    const fs::path dir = log::log_dir();
    ASSERT_FALSE(dir.empty());
    ASSERT_TRUE(fs::exists(dir / "brek_test.again.log"));
    fs::remove_all(dir);
    log::write(log::Level::Warn, "brek_test.again", "second line");
    std::ifstream in(dir / "brek_test.again.log");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("second line"), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(BasePaths, PrivateFolderRefusesWhatOthersCanReachAndWritesReplaceWhole) {
    const fs::path root = fs::temp_directory_path() / ("brek-base-test-" + std::to_string(::getpid()));
    fs::remove_all(root);
    ASSERT_TRUE(paths::private_directory(root / "a" / "b"));
    struct stat st {};
    ASSERT_EQ(::stat((root / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);  // parents made private as well

    fs::create_directories(root / "open");
    fs::permissions(root / "open", fs::perms::owner_all | fs::perms::group_read);
    EXPECT_FALSE(paths::private_directory(root / "open"));
    fs::create_directory_symlink(root / "a", root / "link");
    EXPECT_FALSE(paths::private_directory(root / "link"));

    const fs::path file = root / "a" / "f.json";
    ASSERT_TRUE(paths::write_atomic(file, "one"));
    ASSERT_TRUE(paths::write_atomic(file, "two"));
    EXPECT_EQ(paths::read_file(file).value(), "two");
    EXPECT_EQ(paths::read_file(file, 2).value(), "tw");
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "a"), fs::directory_iterator()), 2);  // no temporary left
    EXPECT_EQ(paths::read_file(root / "missing").error(), ENOENT);
    fs::remove_all(root);
}
