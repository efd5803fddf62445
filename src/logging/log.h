#pragma once

// The agent's log: TLOG lines to agent.log or standard error, copied to the dashboard's log view.

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

// Logs one line: TLOG("[main] server: {}", url). The file keeps the statement's source position.
#define TLOG(...) ::tavrin::logging::Write(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))

namespace tavrin::logging {

// Writes one message through the process-wide logger. Lines never interleave.
void Write(const char* file, int line, std::string_view message);

// Where the dashboard keeps the lines it shows.
class LogAppender {
 public:
  virtual ~LogAppender() = default;
  virtual void AppendLog(std::string line) = 0;
};

// Copies formatted lines into the dashboard's log, one entry per line.
class UiLogWriter {
 public:
  explicit UiLogWriter(LogAppender* srv) : srv(srv) {}
  // Takes one formatted line; trailing newlines are dropped, embedded ones stay in the entry.
  size_t Write(std::string_view buf);

  LogAppender* srv;
};

// The open log file. Destroying it closes the file; later lines go to standard error.
class LogFile {
 public:
  explicit LogFile(std::string path) : path_(std::move(path)) {}
  ~LogFile();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// HOME/Library/Logs/Tavrin; TMPDIR (or /tmp) when the home directory is unknown.
std::string LogDir();

// Points the logger at agent.log in LogDir(), rotating it once when it is above 5 MiB, and logs the
// separator and "log: <path>". Null when the file cannot be used: lines then go to standard error.
std::unique_ptr<LogFile> SetupLogging();

// From now on every line also reaches the writer, after the current output and in the same order.
void InstallFanOut(std::shared_ptr<UiLogWriter> writer);

}  // namespace tavrin::logging
