#pragma once
// The five IPC events and the tables of observers that receive them. Observables keep observers
// weakly: an observer that goes away is simply skipped, and is called with no IPC lock held.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "local_connection/Log.h"

namespace qorv::ipc {

namespace Log = local_connection::Log;

class Observer {
 public:
  virtual ~Observer() = default;
  virtual void OnOpen(std::string_view id) = 0;
  virtual void OnData(std::string_view id, const std::vector<uint8_t>& bytes) = 0;
  virtual void OnWritten(std::string_view id) = 0;
  // A connection closed (its ID), or a connect attempt failed (the node's ID).
  virtual void OnClose(std::string_view id) = 0;
  virtual void OnLog(std::string_view id, Log::Level level, const std::string& text) = 0;
};

// An observer of five callables; calling a slot whose callable is empty throws
// std::bad_function_call.
class LambdaObserver : public Observer {
 public:
  std::function<void(std::string_view)> onOpen;
  std::function<void(std::string_view, const std::vector<uint8_t>&)> onData;
  std::function<void(std::string_view)> onWritten;
  std::function<void(std::string_view)> onClose;
  std::function<void(std::string_view, Log::Level, const std::string&)> onLog;

  void OnOpen(std::string_view id) override { onOpen(id); }
  void OnData(std::string_view id, const std::vector<uint8_t>& bytes) override { onData(id, bytes); }
  void OnWritten(std::string_view id) override { onWritten(id); }
  void OnClose(std::string_view id) override { onClose(id); }
  void OnLog(std::string_view id, Log::Level level, const std::string& text) override { onLog(id, level, text); }
};

class Observable {
 public:
  virtual ~Observable() = default;
  // False for an empty key or a key whose observer still lives (the old one stays).
  bool addObserver(const std::string& key, const std::shared_ptr<Observer>& observer);
  bool removeObserver(const std::string& key);
  // Calls `function` for each living observer, in key order, outside the table's lock.
  void notify(const std::function<void(std::string_view, const std::shared_ptr<Observer>&)>& function);
  // The same for any callable, without wrapping it in a std::function (an allocation per event).
  template <class F>
  void forEachObserver(F&& function) {
    std::shared_ptr<const Table> table;
    {
      std::lock_guard lock(observers_mutex);
      table = observers;
    }
    for (const auto& [key, weak] : *table)
      if (auto observer = weak.lock()) function(std::string_view(key), observer);
  }

 private:
  using Table = std::map<std::string, std::weak_ptr<Observer>>;
  // Replaced whole on every change (rare), so a notification shares the table it reads instead of
  // copying it (once per message received or written).
  std::shared_ptr<const Table> observers = std::make_shared<const Table>();
  std::mutex observers_mutex;
};

// Lets a class observe through its own virtual functions. The registration ends when the wrapper
// is destroyed (observables hold only a weak reference to its inner observer).
class ObserverWrapper : public Observer {
 public:
  ObserverWrapper();
  ~ObserverWrapper() override;
  bool observe(const std::string& key, Observable& observable);

 private:
  std::shared_ptr<LambdaObserver> lambda_;
};

}  // namespace qorv::ipc
