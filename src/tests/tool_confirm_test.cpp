#include "tool_confirm/tool_confirm.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace brek;

TEST(RemoteCheck, ReadsTheSizeAndDigestLinesOfEitherEnd) {
    const std::string hex = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B4B0B822CD15D6C15B0F00A08";
    const std::string lower = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b4b0b822cd15d6c15b0f00a08";
    using tool_confirm::RemoteCheck;
    const std::vector<std::pair<std::string, std::optional<RemoteCheck>>> cases{
        {"1024\r\n" + hex + "  /srv/a b.bin\r\n", RemoteCheck{1024, lower}},
        {"  +7 \n" + lower + " -\n", RemoteCheck{7, lower}},
        {"1\n2\n" + lower, RemoteCheck{2, lower}},         // the last number line is the size
        {"5\n" + lower.substr(1) + "  /x", std::nullopt},  // a 63-digit digest is no digest
        {"5\n" + lower + "0  /x", std::nullopt},           // nor is a 65-digit one
        {"18446744073709551616\n" + lower, std::nullopt},  // a size beyond 64 bits is none
        {"stat: cannot stat '/x'\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(tool_confirm::parse_remote_check(text), want) << text;
}
