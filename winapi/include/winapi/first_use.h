#pragma once
// Loading ahead what the first calls of a process pay for.

namespace qorv::winapi {

// Opens the registry store of the current machine root (its schema made or checked) and loads the
// crypto library's configuration and the data-protection cipher, so that the first registry call
// and the first use of data protection or TLS do not pay for them on their caller's path. A
// program starts it on a thread of its own while it does other start-up work. Safe from any thread
// at any time, also while those first calls run (each waits for the other's part). Changes nothing
// a caller can see: whatever fails here is left for the real call to meet and report.
void prepare_first_use() noexcept;

// Starts the process-wide state of the crypto library the stand-in's calls use, unless it runs
// already (nothing is loaded or read). The library's exit handler frees that state and from then on
// no longer frees a thread's own state (its error queue) when the thread ends: an object that may
// outlive main and still run threads that make such calls calls this before its own construction
// ends, so that the handler runs after the object, and its threads, are gone. Safe from any thread.
void start_library_state() noexcept;

}  // namespace qorv::winapi
