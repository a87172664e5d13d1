#pragma once

namespace vantor::capi::impl {

// Process-wide set-up of an open library: the disassemblers of the
// instruction sets images are read for, UTF-8 narrow paths, and the
// environment's locale as the global one. Runs on every open.
void initialise_process();

// Frees the disassemblers' process-wide state; the next open sets it up again.
void release_process() noexcept;

} // namespace vantor::capi::impl
