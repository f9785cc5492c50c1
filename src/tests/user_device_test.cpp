#include "user_device/user_device.h"

#include <gtest/gtest.h>

using namespace brek::user_device;

TEST(UserDevice, KeysReadBackOnlyWithACleanPlaceAndAKnownKind) {
    struct Case {
        const char* key;
        std::optional<Device> device;
    } cases[] = {
        {"MacBook Pro|typing", Device{"MacBook Pro", Kind::Typing}},
        {"iPhone|phone chat", Device{"iPhone", Kind::PhoneChat}},
        {"Kitchen|call|extra", std::nullopt},  // the kind is everything after the first bar
        {"MacBook Pro|Typing", std::nullopt},
        {"'’!?|call", std::nullopt},            // nothing of the place survives cleaning
        {"no bar", std::nullopt},
        {"  Anna\u2019s Mac  |call", Device{"Annas Mac", Kind::Call}},
    };
    for (const auto& c : cases) EXPECT_EQ(Device::from_key(c.key), c.device) << c.key;
    EXPECT_EQ(clean_place(std::string(30, 'x')), std::string(24, 'x'));
    EXPECT_EQ(clean_place("Anna's\u00e9 Mac"), "Annas Mac");
    EXPECT_EQ(Device::make("Mac mini", Kind::Typing).key(), "Mac mini|typing");
}

TEST(UserDevice, SlashCommandsAreOneWordAfterASlash) {
    for (const char* yes : {"/clear", "  /review:pr 12", "/add-dir src", "/x_1"}) EXPECT_TRUE(is_slash_command(yes)) << yes;
    for (const char* no : {"/", "/ clear", "/1st", "/Users/x/file.txt", "clear", "/a.b"})
        EXPECT_FALSE(is_slash_command(no)) << no;
}

TEST(UserDevice, DeviceOfAMessageComesFromItsKindSenderAndMetadata) {
    const std::string meta = R"({"user_device" : "MacBook Air|typing"})";
    EXPECT_EQ(device_of("message", "user-phone-1", "ios", "hi", std::nullopt), (Device{"iPhone", Kind::PhoneChat}));
    EXPECT_EQ(device_of("message", "user-phone-1", "mac2", "hi", std::nullopt), std::nullopt);
    EXPECT_EQ(device_of("user_typed", "user", "local", "hi", meta), (Device{"MacBook Air", Kind::Typing}));
    EXPECT_EQ(device_of("user_typed", "user", "local", "/clear", meta), std::nullopt);
    EXPECT_EQ(device_of("voice_transcript", "user", "local", " [voice:transcript] hi", R"({"user_device":"Car|call"})"),
              (Device{"Car", Kind::Call}));
    EXPECT_EQ(device_of("voice-in", "user", "local", "hi", R"({"user_device":"Car|call"})"), std::nullopt);
    EXPECT_EQ(device_of("report", "user", "local", "hi", meta), std::nullopt);
    EXPECT_EQ(meta_device(R"({"user_device":1})"), std::nullopt);
    EXPECT_EQ(meta_device(R"({"user_device":"open)"), std::nullopt);
}

TEST(UserDevice, DecideAnnouncesChangesAfterAQuietMinuteAndNeverTypingHere) {
    const Device here{"MacBook Pro", Kind::Typing};
    const Device phone{"iPhone", Kind::PhoneChat};
    const std::optional<std::string> mac = "MacBook Pro";
    struct Case {
        const char* what;
        std::string previous;
        Device device;
        double now;
        std::optional<std::string> line, state;
    } cases[] = {
        {"first typing here", "", here, 1000.7, std::nullopt, "MacBook Pro|typing|1000"},
        {"first from the phone", "", phone, 1000, line(phone), "iPhone|phone chat|1000"},
        {"unreadable state counts as none", "junk", phone, 1000, line(phone), "iPhone|phone chat|1000"},
        {"same device, however old", "iPhone|phone chat|1", phone, 99999, std::nullopt, std::nullopt},
        {"switch within 59 s", " MacBook Pro|typing|941 ", phone, 1000, std::nullopt, std::nullopt},
        {"switch after 60 s", "MacBook Pro|typing|940", phone, 1000, line(phone), "iPhone|phone chat|1000"},
        {"back to this Mac after a minute", "iPhone|phone chat|900", here, 1000, line(here), "MacBook Pro|typing|1000"},
    };
    for (const auto& c : cases) {
        auto d = decide(c.previous, c.device, mac, c.now);
        EXPECT_EQ(d.line, c.line) << c.what;
        EXPECT_EQ(d.state, c.state) << c.what;
    }
    EXPECT_EQ(line(phone), "[brek] The user is now on the iPhone (phone chat).");
}

TEST(UserDevice, LineGoesInFrontAndComesOffAgain) {
    const std::string l = line(Device{"Car", Kind::Call});
    EXPECT_EQ(with_line(l, "hello"), l + "\nhello");
    EXPECT_EQ(with_line(std::nullopt, "hello"), "hello");
    EXPECT_EQ(split_line(with_line(l, "hello\nworld")), std::make_pair(std::optional(l), std::string("hello\nworld")));
    EXPECT_EQ(split_line("  " + l + "  "), std::make_pair(std::optional(l), std::string()));
    EXPECT_EQ(split_line("plain"), std::make_pair(std::optional<std::string>(), std::string("plain")));
}

TEST(UserDevice, MacKindAndCallPlace) {
    EXPECT_EQ(mac_kind("Work MacBook Air"), "MacBook Air");
    EXPECT_EQ(mac_kind("Anna's Mac mini"), "Mac mini");
    EXPECT_EQ(mac_kind("MacBook Pro\u2019s iMac"), "iMac");
    EXPECT_EQ(mac_kind("build-box"), "Mac");
    EXPECT_EQ(call_place(" Mac ", "Mac Studio"), "Mac Studio");
    EXPECT_EQ(call_place("", "Mac Studio"), "Mac Studio");
    EXPECT_EQ(call_place("Phone", "Mac"), "iPhone");
    EXPECT_EQ(call_place("iPad", "Mac"), "iPad");
}
