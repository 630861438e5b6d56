/*
 * Fills a string with one draw of a freshly seeded generator per byte.
 */
#include "tests/support/random_bytes.hpp"

#include <random>

namespace testing_support {

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    // Masking, unlike std::uniform_int_distribution, yields the same bytes with every standard
    // library.
    for (auto& b : bytes) b = static_cast<char>(generator() & 0xff);
    return bytes;
}

}  // namespace testing_support
