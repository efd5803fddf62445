// The updater against in-process downloads servers: the scripted fake for whole answers, a raw socket
// server for answers without a length or that stall, and tavrin-server's own release output.
#include "updater/updater.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "base/fd.h"
#include "base/json.h"
#include "base/mutex.h"
#if TAVRIN_TEST_WITH_SERVER  // not in a build without tavrin-server (TAVRIN_AGENT_ONLY)
#include "server/crypto.h"
#include "server/releases.h"
#endif
#include "testing/eventually.h"
#include "testing/fake_http_server.h"
#include "testing/file_access.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "updater/version.h"

namespace tavrin::updater {
namespace {

using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::EndsWith;
using testing::Eventually;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string Sha256Hex(const std::string& data) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

// A stand-in for the new executable, padded to the wanted size (the shell never reads past "exit"):
// asked for its version, it records where it was started from in trials_file and answers.
std::string NewExecutable(const std::string& trials_file, std::size_t size = 0, const std::string& version = "0.5.0") {
  std::string script = "#!/bin/sh\nif [ \"$1\" = --version ]; then echo \"$0\" >> " + trials_file + "; echo " +
                       version + "; exit 0; fi\nexit 0\n";
  if (script.size() < size) script.append(size - script.size(), '#');
  return script;
}

std::string ManifestJSON(const std::string& version, const std::string& url, const std::string& body) {
  base::Json m = {{"version", version}, {"released_at", "2026-05-01T10:00:00Z"}};
  m["platforms"][PlatformKey()] = url;
  m["files"][PlatformKey()] = {{"sha256", Sha256Hex(body)}, {"size", body.size()}};
  return base::EncodeJSON(m);
}

// Answers each connection from a script that writes raw bytes, so an answer may leave out its length
// or stall halfway.
class RawServer {
 public:
  using Script = std::function<void(int fd, RawServer& server)>;

  explicit RawServer(Script script) : script_(std::move(script)) {
    fd_ = base::Socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    accept_ = std::thread([this] {
      for (;;) {
        int c = base::Accept(fd_);
        if (c < 0) return;
        base::MutexLock lock(mu_);
        if (stopping_) {
          ::close(c);
          return;
        }
        conns_.emplace_back([this, c] {
          std::string head;
          char buf[4096];
          while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
          }
          script_(c, *this);
          ::close(c);
        });
      }
    });
  }

  ~RawServer() {
    {
      base::MutexLock lock(mu_);
      stopping_ = true;
    }
    cv_.NotifyAll();
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }

  std::string URL(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  // For scripts that stall: returns once the server is going away.
  void WaitForStop() {
    base::MutexLock lock(mu_);
    while (!stopping_) cv_.Wait(mu_);
  }

  static void Send(int fd, const std::string& data) {
    for (std::string_view rest = data; !rest.empty();) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::thread accept_;
  base::Mutex mu_;
  base::CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> conns_ GUARDED_BY(mu_);  // joined after the acceptor ends
};

// One updater over a temporary directory that stands for the install location, recording every
// state it passes through and how it ended the process.
class UpdaterFixture : public ::testing::Test {
 protected:
  UpdaterFixture() {
    exe_ = dir_.Join("tavrin-agent");
    testing::WriteFile(exe_, "old executable", 0755);
    trials_file_ = dir_.Join("trials");
  }

  Options BaseOptions(const std::string& manifest_url) {
    Options o;
    o.manifest_url = manifest_url;
    o.current = "0.4.21";
    o.args = {"--flag", "two words"};
    o.executable_path = [this]() -> base::Result<std::string> { return exe_; };
    o.env = {"HOME=/home/ann", "LANG=two words"};
    o.exec = [this](const std::string& path, const std::vector<std::string>& argv,
                    const std::vector<std::string>& env) {
      execs_.push_back({path, argv, env});
      return exec_result_;
    };
    return o;
  }

  std::unique_ptr<Updater> Make(Options o) {
    auto u = std::make_unique<Updater>(std::move(o));
    u->on_state_change = [this](const State& s) {
      base::MutexLock lock(mu_);
      states_.push_back(s);
    };
    u->on_restart = [this] { restarts_++; };
    return u;
  }

  // Serves the manifest and the executable from the scripted fake.
  void Publish(const std::string& version, const std::string& body) {
    fake_.Handle("GET", "/releases/version.json", [=, this](const testing::RecordedRequest&) {
      return testing::FakeResponse(200, ManifestJSON(version, fake_.base_url() + "/releases/agent", body));
    });
    fake_.Handle("GET", "/releases/agent", [body](const testing::RecordedRequest&) {
      return testing::FakeResponse(200, body, "application/octet-stream");
    });
  }

  std::string ManifestURL() const { return fake_.base_url() + "/releases/version.json"; }

  std::vector<State> States() {
    base::MutexLock lock(mu_);
    return states_;
  }
  std::vector<std::string> Statuses() {
    std::vector<std::string> out;
    for (const auto& s : States()) {
      if (out.empty() || out.back() != s.status) out.push_back(s.status);
    }
    return out;
  }

  // The running executable is untouched, nothing is left beside it and no restart was asked for.
  void ExpectOldExecutableKept(Updater& u) {
    EXPECT_EQ(testing::ReadFile(exe_), "old executable");
    ExpectNoTempFile(dir_.path());
    EXPECT_EQ(restarts_.load(), 0);
    EXPECT_FALSE(u.RestartPending());
    EXPECT_TRUE(execs_.empty());
  }

  static void ExpectNoTempFile(const std::string& dir) {
    EXPECT_THAT(testing::FileNames(dir), Each(Not(StartsWith("tavrin_update_tmp"))));
  }

  testing::TempDir dir_;
  testing::FakeHttpServer fake_;
  std::string exe_;
  std::string trials_file_;
  struct Exec {
    std::string path;
    std::vector<std::string> argv, env;
  };
  std::vector<Exec> execs_;
  base::Status exec_result_ = base::Ok();  // Ok: the stand-in "replaced" the process
  std::atomic<int> restarts_{0};
  base::Mutex mu_;
  std::vector<State> states_ GUARDED_BY(mu_);
};

TEST(UpdaterVersion, ComparesPartByPartAsNumbers) {
  struct Case {
    const char* latest;
    const char* current;
    bool newer;
  };
  const Case cases[] = {
      {"0.4.22", "0.4.21", true},       {"0.10.0", "0.9.9", true},    {"v0.5", "0.4.21", true},
      {"0.4.21-beta", "0.4.21", false}, {"1.0.0.1", "1.0.0", false},  {"0.4.20", "0.4.21", false},
      {"0.4.21", "0.4.21", false},      {"beta", "0.0.1", false},     {"1", "0.9.9", true},
      {"V1.0.0", "0.4.21", false},      {" 1. +2.3x", "1.2.2", true}, {"0.4.-1", "0.4.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsNewer(c.latest, c.current), c.newer) << c.latest << " vs " << c.current;
  }
  EXPECT_EQ(ParseVer("v0.4.21-beta.7"), (std::array<int, 3>{0, 4, 21}));
  EXPECT_EQ(ParseVer("beta"), (std::array<int, 3>{0, 0, 0}));
  EXPECT_EQ(ParseVer("99999999999.1"), (std::array<int, 3>{2147483647, 1, 0}));
}

TEST(UpdaterFormatBytes, UnitsWithOneDecimal) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"},          {512, "512 B"},        {1023, "1023 B"},
      {1024, "1.0 KB"},    {1536, "1.5 KB"},      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"}, {15728640, "15.0 MB"}, {10000000, "9.5 MB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(FormatBytes(n), text) << n;
}

TEST_F(UpdaterFixture, StartsIdleWithItsVersion) {
  auto u = Make(BaseOptions(ManifestURL()));
  State s = u->State();
  EXPECT_EQ(s.status, "idle");
  EXPECT_EQ(s.current_version, "0.4.21");
  EXPECT_EQ(s.latest_version, "");
  EXPECT_EQ(s.message, "");
}

// Runs that end before anything is downloaded: the manifest decides.
TEST_F(UpdaterFixture, ManifestOutcomes) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::vector<std::string> statuses;
    State last;                     // current_version is always 0.4.21
    const char* error_prefix;       // when the error text ends with something variable
    std::string manifest_url = "";  // ManifestURL() when empty
  };
  const std::string url = fake_.base_url() + "/releases/agent";
  base::Json no_platform = {{"version", "0.5.0"}, {"platforms", {{"darwin/arm64", url}}}};
  // Plain http to another computer: refused before anything is asked of it.
  const std::string remote_manifest = "http://192.0.2.1/releases/version.json";
  base::Json remote_download = {{"version", "0.5.0"}, {"platforms", {{PlatformKey(), "http://192.0.2.1/agent"}}}};
  const std::string fail = "Update failed";
  const Case cases[] = {
      {"server error",
       500,
       "oops",
       {"checking", "error"},
       {"error", "", "", 0, fail, "Could not reach update server: HTTP 500 from " + ManifestURL()},
       nullptr},
      {"not JSON",
       200,
       "<html>",
       {"checking", "error"},
       {"error", "", "", 0, fail, ""},
       "Could not reach update server: decode: "},
      {"no version",
       200,
       R"({"version":"","platforms":{}})",
       {"checking", "error"},
       {"error", "", "", 0, fail, "Could not reach update server: manifest missing version field"},
       nullptr},
      {"older",
       200,
       R"({"version":"0.4.20","released_at":"x"})",
       {"checking", "up_to_date"},
       {"up_to_date", "", "0.4.20", 0, "You are running the latest version (v0.4.21)", ""},
       nullptr},
      {"same",
       200,
       R"({"version":"v0.4.21"})",
       {"checking", "up_to_date"},
       {"up_to_date", "", "v0.4.21", 0, "You are running the latest version (v0.4.21)", ""},
       nullptr},
      {"no executable for this platform",
       200,
       base::EncodeJSON(no_platform),
       {"checking", "available", "error"},
       {"error", "", "", 0, fail, "No binary available for " + PlatformKey()},
       nullptr},
      {"manifest over http from another computer",
       200,
       ManifestJSON("0.5.0", url, "x"),
       {"checking", "error"},
       {"error", "", "", 0, fail,
        "Could not reach update server: refusing plain http to another computer: " + remote_manifest},
       nullptr,
       remote_manifest},
      {"download over http from another computer",
       200,
       base::EncodeJSON(remote_download),
       {"checking", "available", "error"},
       {"error", "", "", 0, fail, "Refusing a download over plain http: http://192.0.2.1/agent"},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      base::MutexLock lock(mu_);
      states_.clear();
    }
    fake_.Handle("GET", "/releases/version.json",
                 [&c](const testing::RecordedRequest&) { return testing::FakeResponse(c.status, c.body); });
    auto u = Make(BaseOptions(c.manifest_url.empty() ? ManifestURL() : c.manifest_url));
    ASSERT_TRUE(u->CheckNow(base::Context::Background(), true));
    EXPECT_EQ(Statuses(), c.statuses);
    State first = States().front();
    EXPECT_EQ(first.message, "Contacting update server…");
    EXPECT_EQ(first.current_version, "0.4.21");
    State s = u->State();
    EXPECT_EQ(s.status, c.last.status);
    EXPECT_EQ(s.current_version, "0.4.21");
    EXPECT_EQ(s.latest_version, c.last.latest_version);
    EXPECT_EQ(s.download_pct, 0);
    EXPECT_EQ(s.message, c.last.message);
    if (c.error_prefix != nullptr) {
      EXPECT_THAT(s.error, StartsWith(c.error_prefix));
    } else {
      EXPECT_EQ(s.error, c.last.error);
    }
    if (c.statuses.size() == 3) {
      State available = States()[1];
      EXPECT_EQ(available.latest_version, "0.5.0");
      EXPECT_EQ(available.message, "v0.5.0 is available — downloading…");
    }
    ExpectOldExecutableKept(*u);
  }
}

TEST_F(UpdaterFixture, UnreachableServer) {
  std::string url;
  {
    testing::FakeHttpServer gone;
    url = gone.base_url() + "/releases/version.json";
  }
  testing::LogCapture log;
  auto u = Make(BaseOptions(url));
  ASSERT_TRUE(u->CheckNow(base::Context::Background(), false));
  EXPECT_THAT(u->State().error, StartsWith("Could not reach update server: fetch: Get \"" + url + "\": "));
  EXPECT_TRUE(log.Contains("[updater] (automatic) checking for updates — current v0.4.21"));
  EXPECT_TRUE(log.Contains("[updater] error: Could not reach update server: fetch: "));
  EXPECT_TRUE(log.Contains("[updater] manifest fetch failed: fetch: "));
}

// The whole sequence: 10,000,000 bytes with a declared length, through a symbolic link to the
// executable, verified, tried, renamed over the link's target, and the process replaced by it with
// the same arguments and the environment it was started with once the application has stopped.
TEST_F(UpdaterFixture, InstallsThroughSymlinkWithProgressAndRestarts) {
  const std::string body = NewExecutable(trials_file_, 10'000'000);
  Publish("0.5.0", body);
  testing::WriteFile(dir_.Join("real/tavrin-agent"), "old executable", 0755);
  ASSERT_EQ(::unlink(exe_.c_str()), 0);
  ASSERT_EQ(::symlink((dir_.Join("real/tavrin-agent")).c_str(), exe_.c_str()), 0);

  testing::LogCapture log;
  auto u = Make(BaseOptions(ManifestURL()));
  ASSERT_TRUE(u->CheckNow(base::Context::Background(), true));

  EXPECT_EQ(Statuses(), (std::vector<std::string>{"checking", "available", "downloading", "applying", "restarting"}));
  std::vector<int> pcts;
  for (const auto& s : States()) {
    if (s.status == "downloading") pcts.push_back(s.download_pct);
  }
  std::vector<int> every(101);
  for (int i = 0; i <= 100; ++i) every[i] = i;
  EXPECT_EQ(pcts, every);
  std::vector<std::string> progress_lines;
  for (const auto& m : log.Messages()) {
    if (m.rfind("[updater] Downloading v0.5.0… ", 0) == 0) progress_lines.push_back(m);
  }
  ASSERT_EQ(progress_lines.size(), 11u);
  EXPECT_THAT(progress_lines.front(), EndsWith(" / 9.5 MB (0%)"));
  EXPECT_EQ(progress_lines.back(), "[updater] Downloading v0.5.0… 9.5 MB / 9.5 MB (100%)");

  auto all = States();
  const State& applying = all[all.size() - 2];
  EXPECT_EQ(applying.message, "Download complete — applying update…");
  EXPECT_EQ(applying.download_pct, 100);
  EXPECT_EQ(u->State().status, "restarting");
  EXPECT_EQ(u->State().message, "Restarting with new version…");
  EXPECT_EQ(u->State().latest_version, "0.5.0");

  // The link stays and its target is the new executable.
  struct stat st {};
  ASSERT_EQ(::lstat(exe_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(testing::ReadFile(dir_.Join("real/tavrin-agent")) == body);
  EXPECT_EQ(testing::FileMode(dir_.Join("real/tavrin-agent")), 0755);
  ExpectNoTempFile(dir_.Join("real"));
  EXPECT_TRUE(log.Contains("[updater] renaming " + dir_.Join("real/tavrin_update_tmp.")));
  EXPECT_TRUE(log.Contains(" → " + dir_.Join("real/tavrin-agent")));
  EXPECT_TRUE(log.Contains("[updater] download complete: 9.5 MB"));

  // Tried once, from its temporary file, before anything was replaced.
  std::string trials = testing::ReadFile(trials_file_);
  EXPECT_THAT(trials, StartsWith(dir_.Join("real/tavrin_update_tmp.")));
  EXPECT_EQ(std::count(trials.begin(), trials.end(), '\n'), 1);
  EXPECT_TRUE(log.Contains("[updater] the new executable starts: v0.5.0"));

  // The application is asked to stop; the process is replaced only once Restart is called.
  EXPECT_EQ(restarts_.load(), 1);
  EXPECT_TRUE(u->RestartPending());
  EXPECT_TRUE(execs_.empty());
  ASSERT_TRUE(u->Restart().ok());
  ASSERT_EQ(execs_.size(), 1u);
  const std::string real = dir_.Join("real/tavrin-agent");
  EXPECT_EQ(execs_[0].path, real);
  EXPECT_EQ(execs_[0].argv, (std::vector<std::string>{real, "--flag", "two words"}));
  EXPECT_EQ(execs_[0].env, (std::vector<std::string>{"HOME=/home/ann", "LANG=two words"}));
  EXPECT_TRUE(log.Contains("[updater] replacing this process with \"" + real + "\""));
}

// A new executable that does not start here, or that is another version than announced, replaces
// nothing: the process carries on and a later release can still be installed.
TEST_F(UpdaterFixture, NewExecutableThatDoesNotStartIsRefused) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // after "The new version did not start: "; a prefix when ends is set
    std::string ends = "";
  } cases[] = {
      {"fails", "#!/bin/sh\nexit 1\n", "--version: exit status 1"},
      {"another version", NewExecutable(trials_file_, 1000, "0.4.21"), "it is version \"0.4.21\", not 0.5.0"},
      {"says nothing", "#!/bin/sh\nexit 0\n", "it is version \"\", not 0.5.0"},
      {"hangs", "#!/bin/sh\nexec /bin/sleep 600\n", "--version: no answer within 500ms"},
      // Another architecture's: the system cannot run it at all.
      {"not for this computer",
       std::string("\x7f"
                   "ELF\x02\x01\x01") +
           '\0' + " not really",
       "fork/exec " + dir_.Join("tavrin_update_tmp."), ": Exec format error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Publish("0.5.0", c.body);
    testing::LogCapture log;
    Options o = BaseOptions(ManifestURL());
    o.trial_limit = std::chrono::milliseconds(500);
    auto u = Make(std::move(o));
    ASSERT_TRUE(u->CheckNow(base::Context::Background(), true));
    EXPECT_EQ(Statuses().back(), "error");
    const std::string prefix = "The new version did not start: ";
    if (c.ends.empty()) {
      EXPECT_EQ(u->State().error, prefix + c.error);
    } else {
      EXPECT_THAT(u->State().error, StartsWith(prefix + c.error));
      EXPECT_THAT(u->State().error, EndsWith(c.ends));
    }
    EXPECT_TRUE(log.Contains("[updater] new executable refused: "));
    ExpectOldExecutableKept(*u);
  }
}

TEST_F(UpdaterFixture, UnknownLengthGivesOneProgressState) {
  const std::string body = NewExecutable(trials_file_, 200'000);
  RawServer raw([&](int fd, RawServer&) {
    RawServer::Send(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    RawServer::Send(fd, body.substr(0, 1000));
    RawServer::Send(fd, body.substr(1000));
  });
  fake_.Handle("GET", "/releases/version.json", [&](const testing::RecordedRequest&) {
    return testing::FakeResponse(200, ManifestJSON("0.5.0", raw.URL("/agent"), body));
  });
  testing::LogCapture log;
  auto u = Make(BaseOptions(ManifestURL()));
  ASSERT_TRUE(u->CheckNow(base::Context::Background(), true));

  std::vector<State> downloading;
  for (const auto& s : States()) {
    if (s.status == "downloading") downloading.push_back(s);
  }
  ASSERT_EQ(downloading.size(), 1u);
  EXPECT_EQ(downloading[0].download_pct, 0);
  // However the bytes were split on the way: a count, no total.
  EXPECT_THAT(downloading[0].message, ::testing::MatchesRegex("Downloading v0\\.5\\.0… [0-9.]+ (B|KB)"));
  EXPECT_EQ(log.Count("[updater] Downloading v0.5.0… "), 1);
  EXPECT_EQ(u->State().status, "restarting");
  EXPECT_TRUE(testing::ReadFile(exe_) == body);
}

// Download failures leave the running executable as it was and nothing beside it.
TEST_F(UpdaterFixture, DownloadFailures) {
  struct Case {
    const char* name;
    std::function<void(const std::string& body)> serve;  // answers /releases/agent
    std::string manifest_size;                           // a "size" to publish instead of the real one
    const char* error;                                   // prefix
  };
  auto serve_body = [this](int status, const std::string& text) {
    fake_.Handle("GET", "/releases/agent", [status, text](const testing::RecordedRequest&) {
      return testing::FakeResponse(status, text, "application/octet-stream");
    });
  };
  const Case cases[] = {
      {"not found", [&](const std::string&) { serve_body(404, "gone"); }, "",
       "Download failed: server returned HTTP 404"},
      {"other bytes", [&](const std::string& body) { serve_body(200, body + "!"); }, "",
       "Download failed: size mismatch: more than the expected "},
      {"same length, other bytes", [&](const std::string& body) { serve_body(200, "X" + body.substr(1)); }, "",
       "Download failed: checksum mismatch"},
      {"wrong size published", [&](const std::string& body) { serve_body(200, body); }, "5",
       "Download failed: size mismatch: more than the expected 5 bytes"},
  };
  const std::string body = NewExecutable(trials_file_, 100'000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Json m = base::ParseJSON(ManifestJSON("0.5.0", fake_.base_url() + "/releases/agent", body)).value();
    if (!c.manifest_size.empty()) m["files"][PlatformKey()]["size"] = std::stoul(c.manifest_size);
    fake_.Handle("GET", "/releases/version.json", [text = base::EncodeJSON(m)](const testing::RecordedRequest&) {
      return testing::FakeResponse(200, text);
    });
    c.serve(body);
    testing::LogCapture log;
    auto u = Make(BaseOptions(ManifestURL()));
    ASSERT_TRUE(u->CheckNow(base::Context::Background(), true));
    State s = u->State();
    EXPECT_EQ(s.status, "error");
    EXPECT_EQ(s.message, "Update failed");
    EXPECT_THAT(s.error, StartsWith(c.error));
    EXPECT_TRUE(log.Contains("[updater] download failed: " + s.error.substr(strlen("Download failed: "))));
    ExpectOldExecutableKept(*u);
  }
}

// Without a size in the manifest a download still ends at a ceiling, whether the server declares
// more or sends without end.
TEST_F(UpdaterFixture, UnsizedDownloadStopsAtTheCeiling) {
  // The server writes on after the agent hung up.
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  struct Restore {
    struct sigaction& before;
    ~Restore() { ::sigaction(SIGPIPE, &before, nullptr); }
  } restore{before};

  const std::string body = NewExecutable(trials_file_, 100'000);
  const std::string endless(1 << 20, 'x');
  struct Case {
    const char* name;
    std::string head;
  };
  const Case cases[] = {
      {"declares more", "HTTP/1.1 200 OK\r\nContent-Length: 104857600\r\n\r\n"},
      {"sends without end", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer raw([&](int fd, RawServer&) {
      RawServer::Send(fd, c.head);
      for (int i = 0; i < 100; i++) RawServer::Send(fd, endless);  // 100 MiB unless cut off
    });
    base::Json m = base::ParseJSON(ManifestJSON("0.5.0", raw.URL("/agent"), body)).value();
    m["files"][PlatformKey()].erase("size");
    fake_.Handle("GET", "/releases/version.json", [text = base::EncodeJSON(m)](const testing::RecordedRequest&) {
      return testing::FakeResponse(200, text);
    });
    Options o = BaseOptions(ManifestURL());
    o.max_unsized_download = 200'000;
    auto u = Make(std::move(o));
    ASSERT_TRUE(u->CheckNow(base::Context::Background(), true));
    EXPECT_EQ(u->State().error, "Download failed: more than 195.3 KB without a size in the manifest");
    ExpectOldExecutableKept(*u);
  }
}

// Declares the whole body, sends its first bytes and then nothing until the server goes away.
RawServer::Script StallAfter(const std::string& body, std::size_t sent) {
  return [body, sent](int fd, RawServer& server) {
    RawServer::Send(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()));
    RawServer::Send(fd, body.substr(0, sent));
    server.WaitForStop();
  };
}

TEST_F(UpdaterFixture, StalledDownloadHitsTheTimeLimit) {
  const std::string body = NewExecutable(trials_file_, 100'000);
  RawServer raw(StallAfter(body, 40'000));
  fake_.Handle("GET", "/releases/version.json", [&](const testing::RecordedRequest&) {
    return testing::FakeResponse(200, ManifestJSON("0.5.0", raw.URL("/agent"), body));
  });
  Options o = BaseOptions(ManifestURL());
  o.request_timeout = 1s;
  auto u = Make(std::move(o));
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(u->CheckNow(base::Context::Background(), true));
  // The transfer library counts its limit in whole milliseconds on a clock of its own, so by this
  // clock it may end up to a millisecond early.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s - 2ms);
  EXPECT_THAT(u->State().error, StartsWith("Download failed: read: Get \"" + raw.URL("/agent") + "\": "));
  bool saw_progress = false;
  for (const auto& s : States()) saw_progress = saw_progress || (s.status == "downloading" && s.download_pct == 40);
  EXPECT_TRUE(saw_progress);
  ExpectOldExecutableKept(*u);
}

// Shutdown during a check is no failure: the check ends without a word and the state is the one it
// found, whether it was cut short asking for the manifest or downloading.
TEST_F(UpdaterFixture, CheckCutShortByShutdownLeavesTheStateAsItWas) {
  const std::string body = NewExecutable(trials_file_, 100'000);
  RawServer raw(StallAfter(body, 40'000));
  // Shared with the handler, which may still be answering when the test body ends.
  struct ManifestHold {
    base::Mutex mu;
    base::CondVar cv;
    bool stall GUARDED_BY(mu) = false;
    bool released GUARDED_BY(mu) = false;
    std::atomic<int> manifests{0};
    std::string manifest GUARDED_BY(mu) = R"({"version":"0.4.21"})";
  };
  auto hold = std::make_shared<ManifestHold>();
  std::atomic<int>& manifests = hold->manifests;
  fake_.Handle("GET", "/releases/version.json", [hold](const testing::RecordedRequest&) {
    base::MutexLock lock(hold->mu);
    hold->manifests++;
    hold->cv.NotifyAll();
    while (hold->stall && !hold->released) hold->cv.Wait(hold->mu);
    return testing::FakeResponse(200, hold->manifest);
  });
  auto u = Make(BaseOptions(ManifestURL()));
  // A first check that ends: the state to come back to.
  ASSERT_TRUE(u->CheckNow(base::Context::Background(), false));
  const State rest = u->State();
  ASSERT_EQ(rest.status, "up_to_date");

  struct Case {
    const char* name;
    bool in_manifest;
  };
  for (const Case c : {Case{"asking for the manifest", true}, Case{"downloading", false}}) {
    SCOPED_TRACE(c.name);
    {
      base::MutexLock lock(hold->mu);
      hold->stall = c.in_manifest;
      hold->released = false;
      hold->manifest = c.in_manifest ? R"({"version":"0.4.21"})" : ManifestJSON("0.5.0", raw.URL("/agent"), body);
    }
    testing::LogCapture log;
    auto ctx = base::WithCancel(base::Context::Background());
    int before = manifests.load();
    auto run = std::async(std::launch::async, [&] { return u->CheckNow(ctx, true); });
    if (c.in_manifest) {
      ASSERT_TRUE(Eventually([&] { return manifests.load() > before; }));
    } else {
      ASSERT_TRUE(Eventually([&] { return u->State().status == "downloading"; }));
    }
    ctx->Cancel();
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(run.get());
    {
      base::MutexLock lock(hold->mu);
      hold->released = true;
    }
    hold->cv.NotifyAll();
    State now = u->State();
    EXPECT_EQ(now.status, rest.status);
    EXPECT_EQ(now.message, rest.message);
    EXPECT_EQ(now.latest_version, rest.latest_version);
    EXPECT_EQ(now.error, "");
    EXPECT_FALSE(log.Contains("error"));
    EXPECT_FALSE(log.Contains("failed"));
    EXPECT_FALSE(log.Contains("context canceled"));
    ExpectOldExecutableKept(*u);
  }
}

TEST_F(UpdaterFixture, UnwritableDirectoryFailsToCreateTheTempFile) {
  const std::string body = NewExecutable(trials_file_, 1000);
  Publish("0.5.0", body);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0555), 0);
  // Root writes anywhere; checking file access as nobody (this thread only) makes the mode count.
  // The download runs on this thread.
  std::optional<testing::AccessFilesAs> nobody(std::in_place, 65534);
  if (!nobody->active()) GTEST_SKIP() << testing::kRootIgnoresModes;
  auto u = Make(BaseOptions(ManifestURL()));
  bool ran = u->CheckNow(base::Context::Background(), true);
  nobody.reset();
  ::chmod(dir_.path().c_str(), 0700);
  ASSERT_TRUE(ran);
  EXPECT_THAT(u->State().error,
              StartsWith("Download failed: create temp file: mkstemp " + dir_.Join("tavrin_update_tmp.")));
  EXPECT_THAT(u->State().error, EndsWith(": Permission denied"));
  ExpectOldExecutableKept(*u);
}

TEST_F(UpdaterFixture, FailedRenameKeepsTheOldExecutable) {
  Publish("0.5.0", NewExecutable(trials_file_, 1000));
  // A directory cannot be replaced by a file.
  ASSERT_EQ(::unlink(exe_.c_str()), 0);
  ASSERT_EQ(::mkdir(exe_.c_str(), 0755), 0);
  testing::LogCapture log;
  auto u = Make(BaseOptions(ManifestURL()));
  ASSERT_TRUE(u->CheckNow(base::Context::Background(), true));
  EXPECT_EQ(Statuses(),
            (std::vector<std::string>{"checking", "available", "downloading", "applying", "restarting", "error"}));
  EXPECT_FALSE(u->RestartPending());
  EXPECT_EQ(restarts_.load(), 0);
  EXPECT_THAT(u->State().error,
              StartsWith("Failed to apply update: rename: rename " + dir_.Join("tavrin_update_tmp.")));
  EXPECT_THAT(u->State().error, HasSubstr(" " + exe_ + ": "));
  EXPECT_TRUE(log.Contains("[updater] apply failed: rename: "));
  ExpectNoTempFile(dir_.path());
}

// A restart whose exec fails leaves this process as it was, with the error shown; a later check may
// try again.
TEST_F(UpdaterFixture, RestartThatFailsLeavesTheProcessRunning) {
  Publish("0.5.0", NewExecutable(trials_file_, 1000));
  auto u = Make(BaseOptions(ManifestURL()));
  EXPECT_FALSE(u->Restart().ok()) << "nothing to restart into yet";
  EXPECT_TRUE(execs_.empty());
  ASSERT_TRUE(u->CheckNow(base::Context::Background(), true));
  ASSERT_TRUE(u->RestartPending());

  exec_result_ = base::ErrnoError("exec " + exe_, EACCES);
  testing::LogCapture log;
  EXPECT_FALSE(u->Restart().ok());
  EXPECT_EQ(execs_.size(), 1u);
  EXPECT_FALSE(u->RestartPending());
  State s = u->State();
  EXPECT_EQ(s.status, "error");
  EXPECT_EQ(s.error, "Failed to apply update: restart: exec " + exe_ + ": Permission denied");
  EXPECT_TRUE(
      log.Contains("[updater] restart failed: exec " + exe_ + ": Permission denied — carrying on with v0.4.21"));

  ASSERT_TRUE(u->CheckNow(base::Context::Background(), false));
  EXPECT_TRUE(u->RestartPending());
  EXPECT_EQ(restarts_.load(), 2);
}

// The real exec, failing: every descriptor above 2 is then close-on-exec, none is closed, and the
// standard ones are as they were.
TEST(ExecInPlace, FailsWithoutHarmAndMarksTheDescriptorsAboveTwo) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int standard[3];
  for (int i = 0; i < 3; i++) standard[i] = ::fcntl(i, F_GETFD);
  base::Status st = ExecInPlace("/nonexistent/tavrin-agent", {"/nonexistent/tavrin-agent", "--flag"}, {"A=1"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "exec /nonexistent/tavrin-agent: No such file or directory");
  for (int fd : fds) EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC) << fd;
  for (int i = 0; i < 3; i++) EXPECT_EQ(::fcntl(i, F_GETFD), standard[i]) << i;
  EXPECT_EQ(::write(fds[1], "x", 1), 1);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(UpdaterFixture, TriggerDuringARunIsIgnored) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> requests{0};
  fake_.Handle("GET", "/releases/version.json", [&, released](const testing::RecordedRequest&) {
    if (++requests == 1) released.wait();
    return testing::FakeResponse(200, R"({"version":"0.4.21"})");
  });
  testing::LogCapture log;
  auto u = Make(BaseOptions(ManifestURL()));
  auto ctx = base::Context::Background();
  u->TriggerNow(ctx);
  u->TriggerNow(ctx);  // before the first run has even set "checking"
  ASSERT_TRUE(Eventually([&] { return requests.load() == 1; }));
  u->TriggerNow(ctx);
  EXPECT_FALSE(u->CheckNow(ctx, false));  // a scheduled check is skipped too
  EXPECT_EQ(log.Count("[updater] TriggerNow: already in progress, ignoring"), 2);
  release.set_value();
  ASSERT_TRUE(Eventually([&] { return u->State().status == "up_to_date"; }));
  EXPECT_EQ(requests.load(), 1);

  // At rest again: the next trigger runs.
  u->TriggerNow(ctx);
  ASSERT_TRUE(Eventually([&] { return requests.load() == 2; }));
  EXPECT_TRUE(log.WaitFor("[updater] (manual) checking for updates — current v0.4.21"));
}

TEST_F(UpdaterFixture, Schedule) {
  std::atomic<int> requests{0};
  base::Mutex times_mu;
  std::vector<std::chrono::steady_clock::time_point> times;
  fake_.Handle("GET", "/releases/version.json", [&](const testing::RecordedRequest&) {
    {
      base::MutexLock lock(times_mu);
      times.push_back(std::chrono::steady_clock::now());
    }
    requests++;
    return testing::FakeResponse(200, R"({"version":"0.4.21"})");
  });
  // Cancelled during the first wait: no check at all.
  {
    Options o = BaseOptions(ManifestURL());
    o.first_check = 1h;
    auto u = Make(std::move(o));
    auto ctx = base::WithCancel(base::Context::Background());
    auto done = std::async(std::launch::async, [&] { u->Run(ctx); });
    ctx->Cancel();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(requests.load(), 0);
  }
  // A check after the first wait, then one per interval, counted from the end of each check.
  Options o = BaseOptions(ManifestURL());
  o.first_check = 100ms;
  o.check_interval = 300ms;
  auto u = Make(std::move(o));
  auto ctx = base::WithCancel(base::Context::Background());
  auto started = std::chrono::steady_clock::now();
  auto done = std::async(std::launch::async, [&] { u->Run(ctx); });
  // The second check has ended, not merely sent its request: cancelling earlier would cut it short.
  auto checks_ended = [&] {
    int n = 0;
    for (const auto& s : States()) n += s.status == "up_to_date";
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return checks_ended() >= 2; }));
  ctx->Cancel();
  {
    base::MutexLock lock(times_mu);
    EXPECT_GE(times[0] - started, 100ms);
    EXPECT_GE(times[1] - times[0], 300ms);
  }
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(u->State().status, "up_to_date");
}

#if TAVRIN_TEST_WITH_SERVER
// Manifests from tavrin-server's release command, checked against its release key.
TEST_F(UpdaterFixture, SignatureFromTheReleaseCommand) {
  testing::TempDir keys;
  testing::TempDir out;
  const std::string body = NewExecutable(trials_file_, 5000);
  testing::WriteFile(dir_.Join("new-agent"), body, 0755);
  server::ReleaseOptions ro;
  ro.key_dir = keys.path();
  ro.out_dir = out.path();
  ro.version = "0.5.0";
  ro.url_base = fake_.base_url() + "/releases";
  ro.executables = {{PlatformKey(), dir_.Join("new-agent")}};
  auto made = server::MakeRelease(ro);
  ASSERT_TRUE(made.ok()) << made.error().message();
  const std::string signed_manifest = testing::ReadFile(out.Join("version.json"));
  const std::string release_key = testing::ReadFile(keys.Join("release.pub"));
  unsigned char other_pk[crypto_sign_PUBLICKEYBYTES], other_sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(other_pk, other_sk);
  char other_key[sodium_base64_ENCODED_LEN(crypto_sign_PUBLICKEYBYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(other_key, sizeof other_key, other_pk, sizeof other_pk, sodium_base64_VARIANT_ORIGINAL);

  base::Json tampered = base::ParseJSON(signed_manifest).value();
  tampered["version"] = "0.6.0";
  base::Json no_signature = base::ParseJSON(signed_manifest).value();
  no_signature.erase("signature");
  // Signed with the release key, but without a checksum to hold the executable to.
  base::Json no_checksum = no_signature;
  no_checksum.erase("files");
  auto signing_key = server::SigningKey::LoadOrCreate(keys.path());
  ASSERT_TRUE(signing_key.ok());
  const std::string signature = signing_key->Sign(server::SignedBytes(no_checksum));
  std::string signature_text(sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(signature_text.data(), signature_text.size(),
                    reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  signature_text.resize(std::strlen(signature_text.c_str()));
  base::Json signed_no_checksum = no_checksum;
  signed_no_checksum["signature"] = signature_text;

  struct Case {
    const char* name;
    std::string manifest;
    std::string key;
    std::string error;  // empty: installs
  };
  const Case cases[] = {
      {"signed with the release key", signed_manifest, release_key, ""},
      {"no key configured", base::EncodeJSON(no_signature), "", ""},
      {"another key", signed_manifest, other_key, "Could not verify update: manifest signature does not match"},
      {"changed after signing", base::EncodeJSON(tampered), release_key,
       "Could not verify update: manifest signature does not match"},
      {"not signed", base::EncodeJSON(no_signature), release_key, "Could not verify update: manifest is not signed"},
      {"key is no key", signed_manifest, "c2hvcnQ=", "Could not verify update: release public key is not valid"},
      {"no checksum, no key configured", base::EncodeJSON(no_checksum), "", ""},
      {"signed without a checksum", base::EncodeJSON(signed_no_checksum), release_key,
       "No checksum available for " + PlatformKey()},
  };
  fake_.Handle("GET", "/releases/tavrin-agent-*", [&](const testing::RecordedRequest& r) {
    return testing::FakeResponse(200, testing::ReadFile(out.Join(r.Path().substr(strlen("/releases/")))),
                                 "application/octet-stream");
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restarts_ = 0;
    testing::WriteFile(exe_, "old executable", 0755);
    fake_.Handle("GET", "/releases/version.json",
                 [text = c.manifest](const testing::RecordedRequest&) { return testing::FakeResponse(200, text); });
    Options o = BaseOptions(ManifestURL());
    o.release_public_key = c.key;
    auto u = Make(std::move(o));
    ASSERT_TRUE(u->CheckNow(base::Context::Background(), true));
    if (c.error.empty()) {
      EXPECT_EQ(u->State().status, "restarting");
      EXPECT_TRUE(testing::ReadFile(exe_) == body);
      EXPECT_EQ(restarts_.load(), 1);
      EXPECT_TRUE(u->RestartPending());
    } else {
      EXPECT_EQ(u->State().status, "error");
      EXPECT_EQ(u->State().error, c.error);
      ExpectOldExecutableKept(*u);
    }
  }
}
#endif  // TAVRIN_TEST_WITH_SERVER

}  // namespace
}  // namespace tavrin::updater
