#include <gtest/gtest.h>

#include "test_util.h"

TEST(Placeholder, Builds) {}
