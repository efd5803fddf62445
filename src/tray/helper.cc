// The menu-bar helper: its files, finding the developer tools' "swift", and the helper process whose
// life is tied to the agent's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/fs.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "logging/log.h"
#include "tray/embedded.h"
#include "tray/manager.h"

namespace tavrin::tray {
namespace {

constexpr char kTemplateName[] = "menubar.swift.in";
constexpr char kScriptName[] = "tavrin_menubar.swift";
// For xcode-select and xcrun, which answer at once but may first fill a cache.
constexpr auto kToolsQueryLimit = std::chrono::seconds(30);

std::string_view Embedded(std::string_view name) {
  for (std::size_t i = 0; i < kEmbeddedFileCount; i++) {
    if (kEmbeddedFiles[i].name == name) return kEmbeddedFiles[i].data;
  }
  return {};
}

void ReplaceFirst(std::string& text, std::string_view placeholder, const std::string& value) {
  if (auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
}

// A fresh file with exactly 0600, replacing whatever was there. O_EXCL and O_NOFOLLOW: in a shared
// temporary directory a file or link planted under our name is never written through.
base::Status WritePrivateFile(const std::string& path, std::string_view data) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::ErrnoError("remove " + path, errno);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::ErrnoError("open " + path, errno);
  ::fchmod(fd, 0600);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::ErrnoError("write " + path, err);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return base::ErrnoError("close " + path, errno);
  return base::Ok();
}

// The helper's output, whole lines at a time, into the agent's log; on_up runs when the helper says
// that its item is in place.
class LineRelay {
 public:
  explicit LineRelay(std::function<void()> on_up) : on_up_(std::move(on_up)) {}

  void Add(std::string_view chunk) {
    std::vector<std::string> lines;
    {
      base::MutexLock lock(mu_);
      partial_.append(chunk);
      for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
        lines.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
      }
    }
    for (const auto& line : lines) Take(line);
  }
  // The last line when the output did not end with a newline.
  void Flush() {
    std::string rest;
    {
      base::MutexLock lock(mu_);
      rest.swap(partial_);
    }
    if (!rest.empty()) Take(rest);
  }
  // Whether the helper has said that its item is in place.
  bool Up() const { return up_; }

 private:
  void Take(const std::string& line) {
    TLOG("{}", line);
    if (line == kHelperUpLine && !up_.exchange(true) && on_up_) on_up_();
  }

  const std::function<void()> on_up_;
  base::Mutex mu_;
  std::string partial_ GUARDED_BY(mu_);
  std::atomic<bool> up_{false};
};

// The last line the program wrote, when it succeeded; not found otherwise, the program missing included.
base::Result<std::string> Ask(const base::ContextPtr& ctx, const std::string& program, std::vector<std::string> args) {
  base::SubprocessOptions o;
  o.program = program;
  o.args = std::move(args);
  auto run = base::Run(*base::WithTimeout(ctx, kToolsQueryLimit), std::move(o));
  if (!run.ok()) return base::Error(run.error().message(), base::ErrorKind::kNotFound);
  if (!run->status.Success()) {
    return base::Error(fmt::format("{} {}", program, run->status.String()), base::ErrorKind::kNotFound);
  }
  std::string_view out = run->output;
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.remove_suffix(1);
  if (auto nl = out.rfind('\n'); nl != std::string_view::npos) out.remove_prefix(nl + 1);
  return std::string(out);
}

}  // namespace

base::Result<std::string> FindSwift(const base::ContextPtr& ctx) {
  auto tools = Ask(ctx, "xcode-select", {"-p"});
  if (!tools.ok()) return tools.error();
  struct stat st {};
  if (tools->empty() || (*tools)[0] != '/' || ::stat(tools->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    // A folder chosen once and deleted since: xcrun would be the shim asking to install them.
    return base::Error(fmt::format("no developer tools at {}", base::Quote(*tools)), base::ErrorKind::kNotFound);
  }
  auto swift = Ask(ctx, "xcrun", {"--find", "swift"});
  if (!swift.ok()) return swift.error();
  if (swift->empty() || (*swift)[0] != '/' || !base::IsExecutableFile(*swift)) {
    return base::Error(fmt::format("xcrun named no swift: {}", base::Quote(*swift)), base::ErrorKind::kNotFound);
  }
  return *swift;
}

base::Result<std::string> HelperDir() {
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') return std::string(tmp);
  auto home = base::HomeDir();
  if (!home.ok()) return home.error();
  std::string dir = base::JoinPath(*home, "Library", "Caches", "Tavrin");
  if (base::Status st = base::MkdirAll(dir, 0700); !st.ok()) return st.error();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::ErrnoError("stat " + dir, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return base::Errorf("{}: not a private directory of this user", dir);
  }
  return dir;
}

std::string SwiftStringLiteral(std::string_view s) {
  // Paths on macOS are UTF-8, which a Swift source file takes as it is; only escapes matter here.
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string FillTemplate(int dashboard_port, int agent_port, const std::string& icon_path) {
  std::string text(Embedded(kTemplateName));
  ReplaceFirst(text, "@DASHBOARD_PORT@", std::to_string(dashboard_port));
  ReplaceFirst(text, "@AGENT_PORT@", std::to_string(agent_port));
  ReplaceFirst(text, "@ICON_PATH@", SwiftStringLiteral(icon_path));
  return text;
}

std::string Manager::WriteIcon(const std::string& ext) {
  std::string_view data = Embedded(ext == ".ico" ? "favicon.ico" : "tavrin_icon.icns");
  if (data.empty()) return "";
  auto dir = HelperDir();
  if (!dir.ok()) return "";
  std::string path = base::JoinPath(*dir, "tavrin_icon" + ext);
  if (!WritePrivateFile(path, data).ok()) return "";
  return path;
}

void Manager::RunDarwin(const base::ContextPtr& ctx) {
  TLOG("[tray] macOS menu bar starting");
  std::string icon = WriteIcon(".icns");

  std::string script;
  base::Status written = [&]() -> base::Status {
    auto dir = HelperDir();
    if (!dir.ok()) return dir.error();
    script = base::JoinPath(*dir, kScriptName);
    return WritePrivateFile(script, FillTemplate(ui_port_, ui_port_, icon));
  }();
  if (!written.ok()) {
    TLOG("[tray] swift write failed: {}", written.error().message());
    DarwinFallback(ctx);
    return;
  }

  auto swift = FindSwift(ctx);
  if (!swift.ok()) {
    if (ctx->Done()) return;
    TLOG("[tray] developer tools: {}", swift.error().message());
    TLOG("[tray] swift not found, using notification fallback");
    DarwinFallback(ctx);
    return;
  }

  // The helper's standard input is its lifeline: only this process holds the other end, so however
  // the agent ends (a SIGKILL or a crash included) the helper reads end of file and ends itself,
  // and the agent that launchd starts next finds no second item beside its own.
  int lifeline[2];
  if (base::Pipe(lifeline) != 0) {
    TLOG("[tray] swift failed: {}", base::ErrnoError("pipe", errno).message());
    DarwinFallback(ctx);
    return;
  }
  LineRelay relay([this] { SetHelperUp(true); });
  base::SubprocessOptions o;
  o.program = *swift;
  o.args = {script};
  o.input_fd = lifeline[0];
  o.output = base::OutputMode::kCallback;
  o.on_output = [&relay](std::string_view chunk) { relay.Add(chunk); };
  o.new_process_group = true;  // "swift" runs the script in a child: the kill must reach both
  o.context = ctx;
  auto child = base::Subprocess::Start(std::move(o));
  ::close(lifeline[0]);
  if (!child.ok()) {
    ::close(lifeline[1]);
    TLOG("[tray] swift failed: {}", child.error().message());
    DarwinFallback(ctx);
    return;
  }
  base::ExitStatus status = (*child)->Wait();
  ::close(lifeline[1]);
  relay.Flush();
  SetHelperUp(false);
  // Killed because the application is stopping: not a quit of its own.
  if (ctx->Done()) return;
  // Never showed its item (the script did not compile, a crash on the way): no quit of the user's,
  // so the agent carries on as without "swift".
  if (!relay.Up()) {
    TLOG("[tray] menu bar did not start ({}), using notification fallback", status.String());
    DarwinFallback(ctx);
    return;
  }
  if (!status.Success()) TLOG("[tray] menu bar exited: {}", status.String());
  if (cb_.on_quit) cb_.on_quit();
}

}  // namespace tavrin::tray
