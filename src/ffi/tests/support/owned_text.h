#pragma once
// The text a flat function answered, taken over and released.

#include "brek.h"

#include <gtest/gtest.h>

#include <string>

namespace brek::testing {

inline std::string take(char* raw) {
    EXPECT_NE(raw, nullptr);
    std::string text = raw ? raw : "";
    brek_free_string(raw);
    return text;
}

}  // namespace brek::testing
