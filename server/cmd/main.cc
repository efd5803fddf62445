// tavrin-server: the reference account server, pairing broker and downloads server.
//
//   tavrin-server [--listen ADDR:PORT] [--data DIR] [--database postgres://...] [--releases DIR]
//   tavrin-server release --key DIR --out DIR --version VERSION [--url-base URL] OS/ARCH=EXECUTABLE...
//   tavrin-server release-key --key DIR

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "server/crypto.h"
#include "server/db.h"
#include "server/releases.h"
#include "server/server.h"

namespace {

using tavrin::server::ReleaseOptions;
using tavrin::server::Server;
using tavrin::server::ServerOptions;

constexpr const char* kUsage =
    "usage: tavrin-server [--listen ADDR:PORT] [--data DIR] [--database postgres://...] [--releases DIR]\n"
    "                     [--presence-ttl SECONDS] [--trusted-proxy IP]... [--connections-per-address N]\n"
    "       tavrin-server release --key DIR --out DIR --version VERSION [--url-base URL] OS/ARCH=EXECUTABLE...\n"
    "       tavrin-server release-key --key DIR\n";

void Log(const std::string& line) {
  std::string out = line + "\n";
  // One write per line, so lines from several threads never interleave.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, out.data(), out.size());
}

[[noreturn]] void Usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "tavrin-server: %s\n", problem.c_str());
  std::fputs(kUsage, stderr);
  std::exit(2);
}

// Reads "--name value" or "--name=value" at args[i]; advances i past what it used.
bool Option(const std::vector<std::string>& args, size_t& i, std::string_view name, std::string* value) {
  const std::string& a = args[i];
  if (a == name) {
    if (i + 1 >= args.size()) Usage(fmt::format("{} needs a value", name));
    *value = args[++i];
    return true;
  }
  if (a.size() > name.size() && a.compare(0, name.size(), name) == 0 && a[name.size()] == '=') {
    *value = a.substr(name.size() + 1);
    return true;
  }
  return false;
}

// "127.0.0.1:8080", "[::1]:8080", ":8080" (all addresses).
bool ParseListen(const std::string& text, std::string* address, uint16_t* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  std::string digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long p = std::stoul(digits);
  if (p > 65535) return false;
  *address = host;
  *port = static_cast<uint16_t>(p);
  return true;
}

int Release(const std::vector<std::string>& args) {
  ReleaseOptions opts;
  for (size_t i = 0; i < args.size(); i++) {
    std::string v;
    if (Option(args, i, "--key", &v)) {
      opts.key_dir = v;
    } else if (Option(args, i, "--out", &v)) {
      opts.out_dir = v;
    } else if (Option(args, i, "--version", &v)) {
      opts.version = v;
    } else if (Option(args, i, "--url-base", &v)) {
      opts.url_base = v;
    } else if (args[i] == "-h" || args[i] == "--help") {
      Usage("");
    } else if (args[i].size() > 1 && args[i][0] == '-') {
      Usage("unknown option " + args[i]);
    } else {
      size_t eq = args[i].find('=');
      if (eq == std::string::npos) Usage("executables are given as OS/ARCH=PATH, e.g. linux/amd64=build/tavrin-agent");
      opts.executables.emplace_back(args[i].substr(0, eq), args[i].substr(eq + 1));
    }
  }
  if (opts.key_dir.empty() || opts.out_dir.empty() || opts.version.empty()) {
    Usage("release needs --key, --out and --version");
  }
  if (opts.executables.empty()) Usage("release needs at least one OS/ARCH=EXECUTABLE");
  auto manifest = tavrin::server::MakeRelease(opts);
  if (!manifest) {
    std::fprintf(stderr, "tavrin-server: release: %s\n", manifest.error().message().c_str());
    return 1;
  }
  std::fprintf(stderr, "[release] wrote %s/version.json for v%s (%zu platforms)\n", opts.out_dir.c_str(),
               opts.version.c_str(), opts.executables.size());
  return 0;
}

// Makes the release key pair in DIR when absent and prints its public key, the value agents are
// built with (-DTAVRIN_RELEASE_PUBLIC_KEY) before anything is released.
int ReleaseKey(const std::vector<std::string>& args) {
  std::string key_dir;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string v;
    if (Option(args, i, "--key", &v)) {
      key_dir = v;
    } else {
      Usage("unknown argument " + args[i]);
    }
  }
  if (key_dir.empty()) Usage("release-key needs --key");
  if (auto st = tavrin::server::InitCrypto(); !st) {
    std::fprintf(stderr, "tavrin-server: release-key: %s\n", st.error().message().c_str());
    return 1;
  }
  auto key = tavrin::server::SigningKey::LoadOrCreate(key_dir);
  if (!key) {
    std::fprintf(stderr, "tavrin-server: release-key: %s\n", key.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", tavrin::server::Base64Encode(key->public_key).c_str());
  return 0;
}

int Serve(const std::vector<std::string>& args) {
  ServerOptions opts;
  for (size_t i = 0; i < args.size(); i++) {
    std::string v;
    if (Option(args, i, "--listen", &v)) {
      if (!ParseListen(v, &opts.address, &opts.port)) Usage("--listen takes ADDR:PORT, e.g. 127.0.0.1:8080");
    } else if (Option(args, i, "--data", &v)) {
      opts.data_dir = v;
    } else if (Option(args, i, "--releases", &v)) {
      opts.releases_dir = v;
    } else if (Option(args, i, "--database", &v)) {
      if (!tavrin::server::Db::IsPostgres(v)) Usage("--database takes a postgres:// or postgresql:// URI");
      opts.database = v;
    } else if (Option(args, i, "--presence-ttl", &v)) {
      if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos || v == "0") {
        Usage("--presence-ttl takes a whole number of seconds");
      }
      opts.presence_ttl = std::chrono::seconds(std::stoi(v));
    } else if (Option(args, i, "--trusted-proxy", &v)) {
      opts.trusted_proxies.push_back(v);
    } else if (Option(args, i, "--connections-per-address", &v)) {
      if (v.empty() || v.size() > 7 || v.find_first_not_of("0123456789") != std::string::npos || std::stoul(v) == 0) {
        Usage("--connections-per-address takes a whole number above 0");
      }
      opts.connections_per_address = std::stoul(v);
    } else if (args[i] == "-h" || args[i] == "--help") {
      Usage("");
    } else {
      Usage("unknown argument " + args[i]);
    }
  }
  opts.log = [](const std::string& line) { Log("[http] " + line); };

  // Signals are taken by sigwait below, never by a server thread: block them before any start.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Before the start, which shares the descriptors out between connections.
  size_t descriptors = tavrin::server::RaiseDescriptorLimit();
  auto server = Server::Start(opts);
  if (!server) {
    std::fprintf(stderr, "tavrin-server: %s\n", server.error().message().c_str());
    return 1;
  }
  Log(fmt::format("[server] listening on {} (data {}{}{}; {} descriptors, {} connections per address)",
                  (*server)->BaseURL(), opts.data_dir, opts.database.empty() ? "" : ", database PostgreSQL",
                  opts.releases_dir.empty() ? "" : ", releases " + opts.releases_dir, descriptors,
                  opts.connections_per_address));
  int sig = 0;
  sigwait(&signals, &sig);
  Log(fmt::format("[server] {} received, stopping", sig == SIGINT ? "SIGINT" : "SIGTERM"));
  (*server)->Stop();
  Log("[server] stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "release") return Release({args.begin() + 1, args.end()});
  if (!args.empty() && args[0] == "release-key") return ReleaseKey({args.begin() + 1, args.end()});
  return Serve(args);
}
