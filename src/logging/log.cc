// The process-wide logger on spdlog: agent.log with its rotation and mode, standard error as the
// fallback, and the fan-out of every line to the dashboard.
#include "logging/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <spdlog/details/null_mutex.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/fs.h"

namespace tavrin::logging {
namespace {

constexpr char kFilePattern[] = "%Y/%m/%d %H:%M:%S %s:%#: %v";
constexpr char kStderrPattern[] = "%Y/%m/%d %H:%M:%S %v";
constexpr long long kRotateAbove = 5 * 1024 * 1024;

// Hands each whole formatted line to the dashboard writer. The fan-out's lock already serialises
// lines, so this sink needs none of its own.
class UiSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit UiSink(std::shared_ptr<UiLogWriter> writer) : writer_(std::move(writer)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    writer_->Write(std::string_view(formatted.data(), formatted.size()));
  }
  void flush_() override {}

 private:
  std::shared_ptr<UiLogWriter> writer_;
};

std::shared_ptr<spdlog::sinks::sink> StderrSink() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_pattern(kStderrPattern);
  return sink;
}

// One logger for the process. The fan-out sink's mutex is the logger's lock: each line is formatted
// and written to every destination under it.
struct Logger {
  Logger() : fanout(std::make_shared<spdlog::sinks::dist_sink_mt>()), logger("tavrin", fanout) {
    fanout->add_sink(StderrSink());
    logger.set_level(spdlog::level::trace);
    logger.flush_on(spdlog::level::trace);  // every line reaches the file as it is logged
  }
  std::shared_ptr<spdlog::sinks::dist_sink_mt> fanout;
  spdlog::logger logger;
  std::string pattern = kStderrPattern;  // the current output's line format, shared by the fan-out
};

Logger& TheLogger() {
  static Logger* logger = new Logger();  // outlives every task that may still log at exit
  return *logger;
}

}  // namespace

void Write(const char* file, int line, std::string_view message) {
  // The line ends with exactly one newline unless the message brings its own.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  TheLogger().logger.log(spdlog::source_loc{file, line, ""}, spdlog::level::info, message);
}

size_t UiLogWriter::Write(std::string_view buf) {
  std::string_view line = buf;
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  srv->AppendLog(std::string(line));
  return buf.size();
}

std::string LogDir() {
  auto home = base::HomeDir();
  if (home.ok()) return base::JoinPath(*home, "Library", "Logs", "Tavrin");
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp");
}

std::unique_ptr<LogFile> SetupLogging() {
  std::string dir = LogDir();
  if (!base::MkdirAll(dir, 0750).ok()) return nullptr;
  std::string path = base::JoinPath(dir, "agent.log");

  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && st.st_size > kRotateAbove) {
    std::rename(path.c_str(), (path + ".old").c_str());  // a failed rename just keeps the file growing
  }
  // Create it ourselves so a new file gets exactly 0640 whatever the umask; the sink then appends.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  if (fd >= 0) {
    fchmod(fd, 0640);
  } else if (errno == EEXIST) {
    fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) return nullptr;
  close(fd);

  std::shared_ptr<spdlog::sinks::basic_file_sink_mt> sink;
  try {
    sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, /*truncate=*/false);
  } catch (const spdlog::spdlog_ex&) {
    return nullptr;
  }
  sink->set_pattern(kFilePattern);
  TheLogger().pattern = kFilePattern;
  TheLogger().fanout->set_sinks({sink});

  TLOG("══════════════════════════════════════");
  TLOG("log: {}", path);
  return std::make_unique<LogFile>(path);
}

LogFile::~LogFile() {
  TheLogger().logger.flush();
  TheLogger().pattern = kStderrPattern;
  TheLogger().fanout->set_sinks({StderrSink()});
}

void InstallFanOut(std::shared_ptr<UiLogWriter> writer) {
  auto sink = std::make_shared<UiSink>(std::move(writer));
  sink->set_pattern(TheLogger().pattern);
  TheLogger().fanout->add_sink(sink);
}

}  // namespace tavrin::logging
