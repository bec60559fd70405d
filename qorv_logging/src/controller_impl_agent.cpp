// The agent variant of the local logging implementation.
#include "qorv_logging/controller_impl_agent.h"

#include <exception>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "filesystem/data_folder.h"
#include "filesystem/filesystem_error.h"
#include "filesystem/no_follow.h"
#include "qorv_logging/logging_helper.h"
#include "utils/log.h"
#include "utils/timer/timer.h"

namespace qorv::logging {

namespace fs = qorv::filesystem;

// Limits user logging to a total period that carries over restarts. UserLogTimer runs down the
// seconds left, while a periodic save timer moves the time used into elapsedSeconds and
// remainingSeconds and writes the elapsed figure to a JSON state file, which the next start reads
// to resume with the rest. That file's existence also marks user logging as on, so disabling
// removes it. The counters are shared between callers and the save timer's thread, and the base
// class's lock guards them.
UserLogTimer::UserLogTimer(std::function<void()> callback, std::string name)
    : callback_(std::move(callback)), name_(std::move(name)) {}

UserLogTimer::~UserLogTimer() = default;

// Before the first start there is no timer object, which counts as not running.
bool UserLogTimer::IsRunning() const { return timer_ && timer_->is_running(); }

// Counts from the latest start and gives 0 when nothing runs. The steady clock keeps changes of
// the system time out of it; fractions are cut, so 599.9 seconds count as 599.
uint64_t UserLogTimer::ElapsedSeconds() const {
  if (!IsRunning()) return 0;
  const auto elapsed = std::chrono::steady_clock::now() - started_;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

// The old timer is gone before the new one exists, so two never run side by side. The timer takes
// milliseconds: 600 seconds become 600000.
void UserLogTimer::MakeAndStart(uint64_t seconds) {
  timer_.reset();
  timer_ = std::make_unique<utils::timer::SingleShotTimer>(seconds * 1000, callback_, name_, true);
  started_ = std::chrono::steady_clock::now();
}

// Begins a new count even while one is running, where Start leaves a running timer alone.
void UserLogTimer::Restart(uint64_t seconds) {
  Stop();
  MakeAndStart(seconds);
}

void UserLogTimer::Start(uint64_t seconds) {
  if (IsRunning()) return;
  MakeAndStart(seconds);
}

void UserLogTimer::Stop() {
  if (IsRunning()) timer_->stop();
}

// The save timer's callback captures this, so the timer must not outlive the object; the
// destructor sees to that. It does not run until _StartUserLogging starts it.
ControllerImplAgent::ControllerImplAgent(const LoggingSettings& settings_, uint64_t totalSeconds_,
                                         uint64_t saveIntervalSeconds_, std::function<void()> callback,
                                         FileRotation rotation)
    : ControllerImpl(settings_, Threshold::Error, rotation),
      userLogTimer(std::make_unique<UserLogTimer>(std::move(callback), "UserLogTimer")),
      remainingSeconds(totalSeconds_),
      totalSeconds(totalSeconds_),
      saveIntervalSeconds(saveIntervalSeconds_),
      saveStateTimer(std::make_unique<utils::timer::Periodic>(
          saveIntervalSeconds_ * 1000, [this] { _OnSaveStateTimer(); }, "SaveStateTimer", false)) {}

// The figure as of the last load or save, not a live countdown: between saves the time used is
// known to userLogTimer alone.
uint64_t ControllerImplAgent::RemainingSeconds() const {
  const auto guard = _ReaderLock();
  return remainingSeconds;
}

uint64_t ControllerImplAgent::ElapsedSeconds() const {
  const auto guard = _ReaderLock();
  return elapsedSeconds;
}

ControllerImplAgent::~ControllerImplAgent() {
  // The save timer's thread takes our lock: it goes first.
  saveStateTimer.reset();
  // Goes after the save timer, whose tick works with this one.
  userLogTimer.reset();
}

// Reports an unusable file as an Error and lets a JSON parse error out as an exception;
// _GetSavedState treats the two differently.
Expected<uint64_t> ControllerImplAgent::_LoadState() {
  const fs::path path(settings.stateFilePath());
  const std::string name = path.filename().string();
  std::error_code ec;
  // Read in its opened folder: never through a link, a FIFO or anything but a regular file.
  const fs::folder_handle folder = fs::open_folder_no_follow(path.parent_path(), ec);
  if (!folder || folder.entry_type(name, ec) == fs::file_type::not_found) return Error("Could not open user logs.", 0);
  bool whole = false;
  // Only a file nobody else could have written counts: another user's would set the period.
  const std::string text = folder.read_private_file(name, kUserLogStateLimit, whole, ec);
  if (ec || !whole) return Error("Could not read user logs.", 0);
  const nlohmann::json state = nlohmann::json::parse(text);  // a parse error reaches the caller
  if (!state.is_object() || !state.contains("elapsedTime"))
    return Error("Could not find elapsed time in user logs.", 0);
  const nlohmann::json& elapsed = state["elapsedTime"];
  // Asked first because nlohmann stores a non-negative integer such as 600 as unsigned, and
  // is_number_integer is true for those as well.
  if (elapsed.is_number_unsigned()) return elapsed.get<uint64_t>();
  if (elapsed.is_number_integer()) return static_cast<uint64_t>(elapsed.get<int64_t>());
  if (elapsed.is_number_float()) {
    const double value = elapsed.get<double>();
    // Out-of-range and negative values would be undefined as a conversion; clamp them.
    if (!(value > 0)) return uint64_t{0};
    // As a double this constant rounds to 2^64, the first value too large for uint64_t, hence >=
    // and not >.
    if (value >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(value);
  }
  return Error("Elapsed time in user logs is not a number.", 0);
}

void ControllerImplAgent::_GetSavedStateInner() {
  // Kept until read: a state that does not parse ends the load with an exception.
  stateKept = true;
  Expected<uint64_t> loaded = _LoadState();
  // stateKept stays true on this path, so _SaveState will not write over the file, and the
  // counters keep the full period set by the constructor.
  if (!loaded.has_value()) {
    QORV_LOG_ERROR("Error getting saved state: %s", loaded.error().message.c_str());
    return;
  }
  stateKept = false;
  elapsedSeconds = loaded.value();
  // With a total of 86400, a saved 3600 leaves 82800 and a saved 90000 leaves 0; without the
  // comparison the unsigned subtraction would wrap.
  remainingSeconds = elapsedSeconds < totalSeconds ? totalSeconds - elapsedSeconds : 0;
}

void ControllerImplAgent::_StartUserLogging() {
  ControllerImpl::_StartUserLogging();
  // Has no effect when the timer already runs, for instance because _SaveState has just restarted
  // it.
  userLogTimer->Start(remainingSeconds);
  // A running save timer keeps its rhythm. Restarting it would also wait for a tick that may be
  // waiting for our lock.
  if (!saveStateTimer->is_running()) saveStateTimer->start(0);
}

// Runs on the timer's thread, so it takes the lock that _SaveState expects its caller to hold.
void ControllerImplAgent::_OnSaveStateTimer() {
  const auto guard = _WriterLock();
  _SaveState();
}

// Moves the time used since the last save into the counters and then writes the file. With 86400
// seconds left and 600 used, elapsedSeconds grows by 600, 85800 remain and the timer restarts for
// those. The restart also resets its own count, so no second is added twice. Exceptions are logged
// and go no further.
void ControllerImplAgent::_SaveState() {
  try {
    // Tests the figure from before this save: with 500 seconds left and an interval of 600, no
    // further periodic save is needed.
    if (remainingSeconds < saveIntervalSeconds) saveStateTimer->stop();
    const uint64_t used = userLogTimer->ElapsedSeconds();
    elapsedSeconds += used;
    if (used < remainingSeconds) {
      remainingSeconds -= used;
      userLogTimer->Restart(remainingSeconds);
    } else {
      // No restart here: the period is used up, and the timer's own end is what calls back.
      remainingSeconds = 0;
    }
    QORV_LOG_INFO("User logs enabled for %llu seconds; %llu seconds left; total duration is %llu seconds",
                  static_cast<unsigned long long>(elapsedSeconds),
                  static_cast<unsigned long long>(remainingSeconds),
                  static_cast<unsigned long long>(totalSeconds));
    nlohmann::json state = nlohmann::json::object();
    state["elapsedTime"] = elapsedSeconds;
    const std::string text = state.dump(2);
    // Checked after the counters are updated, so the period runs down even when there is no file
    // to write.
    if (settings.stateFilePath().empty()) {
      QORV_LOG_ERROR("User logs path is empty.");
      return;
    }
    const fs::path path(settings.stateFilePath());
    if (stateKept) {
      QORV_LOG_ERROR("The user logs state '%s' could not be read: it is kept as it is, not saved over",
                     path.string().c_str());
      return;
    }
    std::error_code ec;
    const fs::folder_handle folder = fs::create_directories_no_follow(path.parent_path(), fs::kDataFolderPerms, ec);
    if (!folder) {
      QORV_LOG_ERROR("User logs path not available.");
      return;
    }
    // A new file renamed onto the name: a link planted there is replaced, never written through.
    folder.replace_file(path.filename().string(), text, ec);
    if (ec) QORV_LOG_ERROR("Failed to save state. Error: '%s'", fs::error_text(ec).c_str());
  } catch (const std::exception& e) {
    QORV_LOG_ERROR("Failed to save state. Error: '%s'", e.what());
  }
}

void ControllerImplAgent::DisableUserLogging() {
  // Stopped before the lock is taken: stopping waits for a tick in progress, and a tick takes
  // the lock.
  saveStateTimer->stop();
  const auto guard = _WriterLock();
  userLogTimer->Stop();
  // The next time user logging is enabled it gets the full period again.
  remainingSeconds = totalSeconds;
  elapsedSeconds = 0;
  if (userLoggingEnabled) {
    userLoggingEnabled = false;
    // Left in place, the file would switch user logging back on at the next start.
    LoggingHelper::RemoveFSItem(settings.stateFilePath());
    std::error_code ec;
    // Once the unreadable file is gone there is nothing left to protect and saving may resume; if
    // the removal failed, the protection stays.
    if (stateKept) stateKept = fs::type_no_follow(fs::path(settings.stateFilePath()), ec) != fs::file_type::not_found;
  } else if (!Has(LoggingFlags::Enabled)) {
    return;
  }
  if (!Has(LoggingFlags::Enabled)) {
    QORV_LOG_INFO("Logging disabled by user");
    _SetupLogging();
  }
  // The copies land in the log folder, where a later SaveUserLogs picks them up with our own logs.
  _CopyExtraLogSources();
  _FlushDefaultLogger();
}

// Takes regular files, and the regular files directly inside a folder; links and other kinds are
// passed over. A source x/b.log becomes b.log in the log folder and replaces a file of that name.
void ControllerImplAgent::_CopyExtraLogSources() {
  const fs::path folder = fs::path(settings.logFilePath()).parent_path();
  for (const std::string& source : settings.extraLogSources()) {
    const fs::path path(source);
    std::error_code ec;
    const fs::file_type type = fs::type_no_follow(path, ec);
    if (type == fs::file_type::regular) {
      LoggingHelper::CopyFileTo(path, folder / path.filename());
    } else if (type == fs::file_type::directory) {
      LoggingHelper::CopyFilesTo(path, folder);
    }
  }
}

}  // namespace qorv::logging
