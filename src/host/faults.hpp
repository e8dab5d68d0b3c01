// Fault injection, for testing error paths (a build with -Dfault_injection=true
// only; a release build has none of it). Every module's references to the
// fallible C API functions listed in meson.build, and to operator new, are
// redirected by the linker to wrappers that make the n-th of them fail: the
// C API ones with MemoryError, operator new with std::bad_alloc. The count is
// shared by all the package's modules through the core module's table.
#pragma once

namespace host {

struct FaultState {
    long long countdown = 0;  // the call that reaches 0 fails; 0 means disarmed
    long long calls = 0;      // calls seen while armed
    long long fired = 0;      // faults injected
};

#ifdef QANTO_FAULT_INJECTION
// Whether the current call must fail (counts it while armed).
bool fault_due() noexcept;
// The state this library counts on, taken from the core module's table. It is
// a process-wide object of the core library, so it outlives any interpreter:
// the wrappers run before a restarted interpreter's table is taken.
void use_fault_state(FaultState* state) noexcept;
FaultState* fault_state() noexcept;
#endif

}  // namespace host
