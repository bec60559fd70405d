#pragma once
// How the library names its threads and tells an optional observer when they begin and end.

#include <functional>
#include <memory>

namespace qorv::concurrent {

// Told about every thread of the library (pool workers, pumps, asynchronous tasks), on that thread.
class ThreadObserver {
 public:
  virtual ~ThreadObserver() = default;
  virtual void threadStarted() = 0;
  virtual void threadStopped() = 0;
};

// The library keeps a weak reference; nothing is registered unless a caller does it.
void setThreadObserver(std::weak_ptr<ThreadObserver> observer);

// Names the calling thread (Linux keeps 15 bytes; the full name stays readable through utils).
void setCurrentThreadName(const char* name);

void notifyThreadStarted();
void notifyThreadStopped();

namespace impl {

// Runs `destroy` on a short-lived thread of its own. Used when the last owner of a queue lets go
// of it on one of the queue's own threads, which cannot join themselves.
void destroyDeferred(std::function<void()> destroy);

// Blocks until every destruction handed to destroyDeferred has finished.
void waitForDeferredDestructions();

// Constructs the library's process-wide state (log sink, thread observer, deferred releases) and
// that of the libraries its jobs call into (the stand-in's crypto library) now. An object that may
// outlive main and still run threads calls it from its constructor, so that this state is destroyed
// after it at exit.
void initProcessState();

}  // namespace impl
}  // namespace qorv::concurrent
