// The UTF-8 check agrees with the lossy decoder on every kind of sequence.

#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace brek::text {
namespace {

TEST(Text, Utf8CheckAcceptsExactlyWhatTheLossyDecoderKeeps) {
    const std::string cases[] = {
        "",
        "plain",
        "caf\xC3\xA9",
        "\xE2\x82\xAC",
        "\xF0\x9F\x98\x80",
        "\xEF\xBF\xBD",
        "\xC0\xAF",          // overlong "/"
        "\xC1\xBF",          // overlong, two bytes
        "\xE0\x80\xAF",      // overlong, three bytes
        "\xED\xA0\x80",      // a surrogate
        "\xF0\x8F\xBF\xBF",  // overlong, four bytes
        "\xF4\x90\x80\x80",  // past U+10FFFF
        "\xF5\x80\x80\x80",  // no such lead byte
        "\xC3",              // cut short
        "ab\xE2\x82",        // cut short at the end
        "\x80",              // a lone continuation byte
        "\xE2\x28\xA1",      // a broken continuation
        "\xF4\x8F\xBF\xBF",  // U+10FFFF itself
        "\xED\x9F\xBF",      // the last code point before the surrogates
    };
    for (const auto& s : cases) EXPECT_EQ(is_valid_utf8(s), utf8_lossy(s) == s) << testing::PrintToString(s);
    // Every two-byte string, to leave no lead and second byte untried.
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b)
            for (const std::string& tail : {std::string(), std::string("\x80\x80")}) {
                std::string s{static_cast<char>(a), static_cast<char>(b)};
                s += tail;
                ASSERT_EQ(is_valid_utf8(s), utf8_lossy(s) == s) << a << " " << b << " +" << tail.size();
            }
}

}  // namespace
}  // namespace brek::text
