#include "brek.h"

#include <gtest/gtest.h>

TEST(FlatInterface, FreeStringAcceptsNull) { brek_free_string(nullptr); }
