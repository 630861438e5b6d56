#include <gtest/gtest.h>

#include "tests/zarn_repository/test_server.hpp"
