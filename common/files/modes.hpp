#pragma once
// The permission bits an installed file or folder gets. The owner bits come from the manifest;
// group and others get read (and execute where the owner has it) as the process's umask allows,
// the way tar and unzip extract, so that an installation one account made can be used by the
// others. Windows has no such bits: the owner bits are returned unchanged there.

namespace files {

// The process's file mode creation mask, read once without changing it.
unsigned ProcessUmask();

// `ownerBits` (0..0777; only the owner's are looked at) widened for group and others.
unsigned SharedMode(unsigned ownerBits);

}  // namespace files
