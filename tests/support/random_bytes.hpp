#pragma once
// Test support: pseudo-random content that is the same for the same seed.

#include <cstddef>
#include <string>

namespace testing_support {

// Bytes drawn evenly from all 256 values: deflate cannot shrink them.
std::string randomBytes(std::size_t size, unsigned seed);

}  // namespace testing_support
