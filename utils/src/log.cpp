// The process's default logger.
#include "utils/log.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

namespace utils::log {
namespace {

spdlog::level::level_enum to_spdlog(int lvl) {
  switch (lvl) {
    case debug: return spdlog::level::debug;
    case info: return spdlog::level::info;
    case warning: return spdlog::level::warn;
    case error: return spdlog::level::err;
    default: return lvl < debug ? spdlog::level::trace : spdlog::level::critical;
  }
}

}  // namespace

// A published logger is reached by a plain pointer, so a call must say which logger it is inside
// before using it, and a replacement may free a logger only when no call says so (hazard marks).
// Each thread that logs owns one mark, on a cache line of its own, so that a call writes only
// memory of its own thread. Marks are never freed; a thread that ends gives its mark back for a
// later thread.
struct alignas(64) Mark {
  std::atomic<spdlog::logger*> held{nullptr};
  std::atomic<bool> taken{false};
  Mark* next = nullptr;
};

namespace {

std::atomic<Mark*> marks{nullptr};
std::atomic<spdlog::logger*> published{nullptr};
thread_local Mark* own_mark = nullptr;

// A mark must be visible to a replacement before the call reads the published pointer again.
// Where the kernel offers a process-wide barrier, the replacement issues it and a call's mark is
// a plain store; otherwise each mark is a full fence. Decided before the first publication.
std::atomic<bool> replacement_fences{false};

void set_mark(Mark& mark, spdlog::logger* logger) {
  if (replacement_fences.load(std::memory_order_relaxed)) {
    mark.held.store(logger, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    mark.held.store(logger, std::memory_order_seq_cst);
  }
}

bool register_replacement_fences() {
  const bool registered = syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
  replacement_fences.store(registered, std::memory_order_relaxed);
  return registered;
}

// Decided once per process: a publication and the calls must agree on it.
bool replacement_fences_registered() {
  static const bool registered = register_replacement_fences();
  return registered;
}

// Registered while the program is loaded and has a single thread, where the kernel only notes it:
// once other threads exist it first waits out a grace period on every CPU (over 10 ms under load,
// on the start-up path of every program that sets up logging).
[[maybe_unused]] const bool replacement_fences_at_load = replacement_fences_registered();

// Every thread that is running passes a full fence before this returns.
void fence_every_thread() { syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0); }

struct MarkRelease {
  ~MarkRelease() {
    if (own_mark == nullptr) return;
    own_mark->held.store(nullptr, std::memory_order_release);
    own_mark->taken.store(false, std::memory_order_release);
    own_mark = nullptr;
  }
};

Mark* take_mark() {
  Mark* mark = nullptr;
  for (Mark* m = marks.load(std::memory_order_acquire); m != nullptr && mark == nullptr; m = m->next) {
    bool expected = false;
    if (!m->taken.load(std::memory_order_relaxed) &&
        m->taken.compare_exchange_strong(expected, true, std::memory_order_acquire))
      mark = m;
  }
  if (mark == nullptr) {
    mark = new Mark;
    mark->taken.store(true, std::memory_order_relaxed);
    Mark* head = marks.load(std::memory_order_relaxed);
    do {
      mark->next = head;
    } while (!marks.compare_exchange_weak(head, mark, std::memory_order_release, std::memory_order_relaxed));
  }
  own_mark = mark;
  thread_local MarkRelease release;  // gives the mark back when the thread ends
  (void)release;
  return mark;
}

// The owner of every logger published here: the current one and those replaced while a call was
// still inside them. Never destroyed, so that a thread logging during the process's exit never
// meets a destroyed owner.
struct Publication {
  std::mutex mutex;
  std::shared_ptr<spdlog::logger> current;
  std::vector<std::shared_ptr<spdlog::logger>> retired;
};

Publication& publication() {
  static Publication* const instance = new Publication;
  return *instance;
}

// Frees the retired loggers no call is inside; true when none is left.
bool free_unused(Publication& pub) {
  std::vector<spdlog::logger*> held;
  for (Mark* m = marks.load(std::memory_order_acquire); m != nullptr; m = m->next) {
    if (spdlog::logger* logger = m->held.load(std::memory_order_seq_cst)) held.push_back(logger);
  }
  std::erase_if(pub.retired, [&](const std::shared_ptr<spdlog::logger>& logger) {
    return std::find(held.begin(), held.end(), logger.get()) == held.end();
  });
  return pub.retired.empty();
}

// The default logger as this thread last saw it, for a default logger set through spdlog
// directly. The raw pointer alone could dangle after a swap; the weak reference tells whether the
// logger it names still lives. Weak, so that no thread keeps a retired logger and its sinks alive
// past the controller's shut-down.
std::shared_ptr<spdlog::logger> counted_logger() {
  thread_local spdlog::logger* seen_raw = nullptr;
  thread_local std::weak_ptr<spdlog::logger> seen;
  spdlog::logger* raw = spdlog::default_logger_raw();
  if (raw == nullptr) return nullptr;
  if (raw == seen_raw) {
    if (std::shared_ptr<spdlog::logger> logger = seen.lock()) return logger;
  }
  std::shared_ptr<spdlog::logger> logger = spdlog::default_logger();
  seen = logger;
  seen_raw = logger.get();
  return logger;
}

constexpr auto kCallLeaveLimit = std::chrono::seconds(60);

}  // namespace

void set_default_logger(std::shared_ptr<spdlog::logger> logger) {
  const bool fences = replacement_fences_registered();
  Publication& pub = publication();
  std::lock_guard lock(pub.mutex);
  spdlog::set_default_logger(logger);
  published.store(logger.get(), std::memory_order_seq_cst);
  if (fences) fence_every_thread();
  if (pub.current != nullptr) pub.retired.push_back(std::move(pub.current));
  pub.current = std::move(logger);
  // Only a call stuck in its sink reaches this bound; a thread merely descheduled on a busy machine
  // must not, or its record would reach a logger whose records were already carried over.
  const auto give_up = std::chrono::steady_clock::now() + kCallLeaveLimit;
  while (!free_unused(pub) && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
}

namespace {

// This thread's open level scopes, and the lowest level the outermost found written.
thread_local int scope_depth = 0;
thread_local int scope_lowest = error + 1;

}  // namespace

LevelScope::LevelScope() noexcept {
  if (scope_depth++ > 0) return;
  // A line above every level is written unless nothing is: the call holds the logger whose level
  // then tells which levels are.
  const Call call(error + 1);
  scope_lowest = error + 1;
  if (!call) return;
  const spdlog::level::level_enum written = call.logger_->level();
  for (int lvl = debug; lvl <= error; ++lvl) {
    if (to_spdlog(lvl) >= written) {
      scope_lowest = lvl;
      break;
    }
  }
}

LevelScope::~LevelScope() { --scope_depth; }

bool enabled(int lvl) noexcept {
  if (scope_depth > 0) return lvl >= scope_lowest;
  return static_cast<bool>(Call(lvl));
}

void write(int lvl, const char* file, int line, const char* function, const std::string& message) noexcept {
  Call(lvl).write(file, line, function, message);
}

Call::Call(int lvl) noexcept : level_(lvl) {
  try {
    if (published.load(std::memory_order_relaxed) != nullptr) {
      Mark* mark = own_mark != nullptr ? own_mark : take_mark();
      // A call made from inside another call on this thread (a sink that logs) only counts: the
      // mark holds the outer call's logger.
      if (mark->held.load(std::memory_order_relaxed) == nullptr) {
        hold(*mark, lvl);
        return;
      }
    }
    counted_ = counted_logger();
    if (counted_ != nullptr && counted_->should_log(to_spdlog(lvl))) logger_ = counted_.get();
    else counted_.reset();
  } catch (...) {
    if (mark_ != nullptr) mark_->store(nullptr, std::memory_order_release);
    mark_ = nullptr;
    logger_ = nullptr;
    counted_.reset();
  }
}

// Marks the logger the call uses. A replacement that stores its new logger after the mark was set
// sees the mark and waits; one that stored it before is seen here by the second load, and the
// call starts again.
void Call::hold(Mark& mark, int lvl) {
  for (;;) {
    spdlog::logger* logger = published.load(std::memory_order_acquire);
    if (logger == nullptr) break;
    set_mark(mark, logger);
    if (published.load(std::memory_order_seq_cst) != logger) continue;
    if (logger != spdlog::default_logger_raw()) {
      // spdlog's default logger was set directly since the publication, or a replacement is half
      // done: the call counts a reference to spdlog's logger and marks that one instead.
      counted_ = counted_logger();
      set_mark(mark, counted_.get());
      if (published.load(std::memory_order_seq_cst) != logger) {
        counted_.reset();
        continue;
      }
      logger = counted_.get();
      if (logger == nullptr) break;
    }
    if (!logger->should_log(to_spdlog(lvl))) break;
    logger_ = logger;
    mark_ = &mark.held;
    return;
  }
  mark.held.store(nullptr, std::memory_order_release);
  counted_.reset();
}

void Call::write(const char* file, int line, const char* function, const std::string& message) noexcept {
  if (logger_ == nullptr) return;
  try {
    // The message is data, never a format string.
    logger_->log(spdlog::source_loc{file, line, function}, to_spdlog(level_), spdlog::string_view_t(message));
  } catch (...) {
  }
}

}  // namespace utils::log
