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

}  // namespace qorv::winapi
