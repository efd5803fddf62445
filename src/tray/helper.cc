// The menu-bar helper: its files, and the "swift" process whose life is tied to the agent's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/mutex.h"
#include "base/subprocess.h"
#include "logging/log.h"
#include "tray/embedded.h"
#include "tray/manager.h"

namespace tavrin::tray {
namespace {

constexpr char kTemplateName[] = "menubar.swift.in";
constexpr char kScriptName[] = "tavrin_menubar.swift";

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

// The helper's output, whole lines at a time, into the agent's log.
class LineRelay {
 public:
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
    if (line == kHelperUpLine) up_ = true;
    TLOG("{}", line);
  }

  base::Mutex mu_;
  std::string partial_ GUARDED_BY(mu_);
  std::atomic<bool> up_{false};
};

}  // namespace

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

  auto swift = base::LookPath("swift");
  if (!swift.ok()) {
    TLOG("[tray] swift not found, using notification fallback");
    DarwinFallback(ctx);
    return;
  }

  auto relay = std::make_shared<LineRelay>();
  base::SubprocessOptions o;
  o.program = *swift;
  o.args = {script};
  o.output = base::OutputMode::kCallback;
  o.on_output = [relay](std::string_view chunk) { relay->Add(chunk); };
  // "swift" runs the script in a child of its own: the whole group goes when ctx ends.
  o.new_process_group = true;
  o.context = ctx;
  auto child = base::Subprocess::Start(std::move(o));
  if (!child.ok()) {
    TLOG("[tray] swift failed: {}", child.error().message());
    DarwinFallback(ctx);
    return;
  }

  base::ExitStatus status = (*child)->Wait();
  relay->Flush();
  // Killed because the application is stopping: not a quit of its own.
  if (ctx->Done()) return;
  // Never showed its item (the script did not compile, the developer tools are missing, a crash on
  // the way): no quit of the user's, so the agent carries on as without "swift".
  if (!relay->Up()) {
    TLOG("[tray] menu bar did not start ({}), using notification fallback", status.String());
    DarwinFallback(ctx);
    return;
  }
  if (!status.Success()) TLOG("[tray] menu bar exited: {}", status.String());
  if (cb_.on_quit) cb_.on_quit();
}

}  // namespace tavrin::tray
