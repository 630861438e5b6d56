#include "common/core/error.hpp"
#include "zarn/options/options.hpp"
