/*
 * Reports a mask that clears nothing and passes permission bits through.
 */
#include "common/files/modes.hpp"

namespace files {

unsigned ProcessUmask() {
    return 0;
}

unsigned SharedMode(unsigned ownerBits) {
    return ownerBits;
}

}  // namespace files
