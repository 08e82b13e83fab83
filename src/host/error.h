// The error rule of the module.
//
// HostError means: a host call failed and the host's exception is already
// set. It carries nothing. Each exported entry catches it once, at its
// boundary, adds its own traceback entry and returns NULL to the host.
#pragma once

namespace host {

struct HostError {};

// Throws HostError; the host exception must already be set.
[[noreturn]] void fail();

// Sets the host exception from the C++ exception being handled
// (std::bad_alloc becomes MemoryError) and leaves HostError as is.
// Call only inside a catch block.
void set_host_error_from_current() noexcept;

}  // namespace host
