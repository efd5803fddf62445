#pragma once
// Stand-in desktop programs, alone on PATH for the life of the object.
#include <initializer_list>
#include <string>

#include "testing/temp_dir.h"

namespace tavrin::testing {

// Each program named appends one line "name|arg|arg..." to CallsFile().
class StandIns {
 public:
  StandIns() : StandIns(std::initializer_list<std::string>{}) {}
  explicit StandIns(std::initializer_list<std::string> names) : path_("PATH", bin_.path()) {
    for (const auto& name : names) {
      Install(name, "line=" + name + "\nfor a in \"$@\"; do line=\"$line|$a\"; done\nprintf '%s\\n' \"$line\" >> " +
                        CallsFile() + "\n");
    }
  }
  void Install(const std::string& name, const std::string& body) {
    WriteFile(bin_.Join(name), "#!/bin/sh\n" + body, 0755);
  }
  std::string CallsFile() const { return bin_.Join("calls"); }
  std::string Calls() const { return ReadFile(CallsFile()); }
  std::string Join(const std::string& name) const { return bin_.Join(name); }

 private:
  TempDir bin_;
  ScopedEnv path_;
};

}  // namespace tavrin::testing
