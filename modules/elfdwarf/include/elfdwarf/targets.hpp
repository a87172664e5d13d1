#pragma once

namespace vantor::elfdwarf {

// Registers the instruction decoders of the targets whose images are read
// (AArch64, ARM with Thumb, x86). Idempotent and thread-safe; the library's
// open call and test set-up call it before any image is processed.
void initialize_targets();

} // namespace vantor::elfdwarf
