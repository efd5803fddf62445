#pragma once

// Scratch directories, HOME and environment that tests get back as they were; file helpers.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::testing {

// A fresh directory removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A temporary HOME for the life of the object; the previous HOME comes back afterwards.
class TempHome {
 public:
  TempHome();
  ~TempHome();

  const std::string& path() const { return dir_.path(); }
  std::string Join(const std::string& name) const { return dir_.Join(name); }

 private:
  TempDir dir_;
  std::optional<std::string> previous_;
};

// Sets an environment variable for the life of the object and then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::optional<std::string>& value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

using EnvVars = std::vector<std::pair<std::string, std::string>>;
// The whole environment of a child started without ours: `vars`, plus the sanitizer settings this
// test runs under, so that a sanitized child reports where the test's own reports go.
EnvVars ChildEnv(EnvVars vars);

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Writes a whole file, creating parent directories; aborts the test on failure.
void WriteFile(const std::string& path, const std::string& content, int mode = 0644);
// The names in a directory, sorted; empty when it cannot be read.
std::vector<std::string> FileNames(const std::string& dir);

// The permission bits of a path, or -1.
int FileMode(const std::string& path);

}  // namespace tavrin::testing
