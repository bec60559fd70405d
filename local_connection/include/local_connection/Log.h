#pragma once
// The transport's own log sink: connections and clients format each line printf-style and hand it
// with its level to every sink, in the order the sinks were added.

#include <memory>
#include <string>
#include <vector>

namespace qorv::local_connection::Log {

enum Level : int {
  Debug = 1,
  Warning = 2,
  Error = 3,
};

class SinkInterface {
 public:
  virtual ~SinkInterface() = default;
  virtual void log(Level level, const std::string& message) = 0;
  // Whether lines of `level` would be kept: a line no sink wants is never formatted.
  virtual bool wants(Level) const { return true; }
};

using SinkList = std::vector<std::unique_ptr<SinkInterface>>;

// Formats and hands the line to every sink that wants its level; nothing is formatted when no
// sink wants it.
void write(const SinkList& sinks, Level level, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Whether any of `sinks` wants lines of `level`.
bool wanted(const SinkList& sinks, Level level);

}  // namespace qorv::local_connection::Log
