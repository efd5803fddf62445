#include "agent/folder_plan.h"

#include <ostream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrin::agent {

void PrintTo(const RemoveFolder& s, std::ostream* os) { *os << fmt::format("RemoveFolder({})", s.folder_id); }
void PrintTo(const UnshareFolder& s, std::ostream* os) {
  *os << fmt::format("UnshareFolder({}, {}, {})", s.folder_id, s.label, s.device_id);
}
void PrintTo(const AddMember& s, std::ostream* os) {
  *os << fmt::format("AddMember({}, {}, {})", s.device_id, s.name, s.label);
}
void PrintTo(const SetReceiveOnly& s, std::ostream* os) {
  *os << fmt::format("SetReceiveOnly({}, {})", s.folder_id, s.label);
}
void PrintTo(const AddPeer& s, std::ostream* os) {
  *os << fmt::format("AddPeer({}, {}, {})", s.folder_id, s.label, s.device_id);
}
void PrintTo(const AddFolder& s, std::ostream* os) {
  *os << fmt::format("AddFolder({}, {}, {}, [{}], {}, {} days)", s.folder_id, s.label, s.path, fmt::join(s.peers, " "),
                     s.type, s.keep_days);
}
void PrintTo(const SetVersioning& s, std::ostream* os) {
  *os << fmt::format("SetVersioning({}, {}, {} days)", s.folder_id, s.label, s.keep_days);
}

namespace {

// Account computers need no engine form; another person's computer counts only in that form, so
// members use IDs real engines made.
constexpr char kSelf[] = "SELF";
constexpr char kPeerA[] = "PEER-A";
constexpr char kPeerB[] = "PEER-B";
constexpr char kServerSelf[] = "srv-self";
constexpr char kAnn[] = "7HIV7J2-YBAL6FW-OTEAOUN-D54PQIP-GQN5PH4-66P5H5X-DRDXWPK-6PGIEQS";
constexpr char kBea[] = "TP43UJT-EC3EBMQ-G6YS5AX-F4WQWNP-45WH7XP-XEWUPY6-LPPQMCK-U63FXQL";
constexpr char kXav[] = "NCI7BIR-HYIFBBI-IDXLWJS-NR4ATRP-OQPGATE-UTHVD6I-G5LNDMR-63PHRAO";
constexpr char kShared[] = "wendrake-shared";

// This computer's entry; known is whether the server gives engine device IDs (so knows the members).
api::FolderPath Here(const std::string& path, bool known = false) {
  return {kServerSelf, path, known ? std::optional<std::string>(kSelf) : std::nullopt, "", "", ""};
}
api::FolderPath Elsewhere(const std::string& path) { return {"srv-a", path, std::nullopt, "", "", ""}; }
api::FolderPath Member(const std::string& id, const std::string& name) {
  return {"m-" + id.substr(0, 3), "", id, name, "", ""};
}

api::Folder Listed(const std::string& id, std::vector<api::FolderPath> paths, const std::string& permission = "owner") {
  return {"srv-" + id, "L-" + id, id, permission, std::move(paths)};
}

// Versioned as the agent adds folders, unless said otherwise.
syncthing::FolderConfig InEngine(const std::string& id, std::vector<std::string> devices,
                                 const std::string& type = syncthing::kSendReceive,
                                 const std::string& versioning = syncthing::kStaggered) {
  syncthing::FolderConfig f{id, id, "/engine/" + id, type, {}, false, versioning, "2592000"};
  for (auto& d : devices) f.devices.push_back({std::move(d)});
  return f;
}

// The path check the agent makes: paths under /refused cannot be used; the path it hands back is the
// one the folder gets.
std::optional<std::string> Usable(const api::Folder&, const std::string& path) {
  if (path.rfind("/refused", 0) == 0) return std::nullopt;
  return "/checked" + path;
}

struct Case {
  std::string name;
  std::vector<syncthing::FolderConfig> engine_folders;
  std::vector<std::string> engine_devices;  // beyond this computer and the account's
  std::vector<api::Folder> folders;
  std::vector<FolderStep> steps;
  std::set<std::string> record = {};  // the share-devices record read
  std::vector<std::string> prune = {};
  std::set<std::string> new_record = {};
};

FolderPassInput InputOf(const Case& c) {
  FolderPassInput in;
  in.engine.folders = c.engine_folders;
  in.engine.devices = {{kSelf, "me", {}, false}, {kPeerA, "a", {}, false}, {kPeerB, "b", {}, false}};
  for (const auto& id : c.engine_devices) in.engine.devices.push_back({id, "someone", {}, false});
  in.folders = c.folders;
  api::Device self, a, b, unregistered;
  self.syncthing_device_id = kSelf;
  a.syncthing_device_id = kPeerA;
  b.syncthing_device_id = kPeerB;
  in.devices = {self, a, unregistered, b};  // one not yet registered with an engine ID
  in.device_id = kSelf;
  in.server_device_id = kServerSelf;
  in.share_devices = c.record;
  return in;
}

const std::vector<std::string> kPeers = {kPeerA, kPeerB};
std::vector<std::string> PeersAnd(std::initializer_list<const char*> more) {
  std::vector<std::string> out = kPeers;
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

TEST(PlanFolders, Cases) {
  const Case cases[] = {
      {"new folder: shared with the account's other computers",
       {},
       {},
       {Listed("photos", {Elsewhere("/a/photos"), Here("/photos")})},
       {AddFolder{"photos", "L-photos", "/checked/photos", kPeers, syncthing::kSendReceive}}},
      {"new read-only folder only receives",
       {},
       {},
       {Listed("docs", {Here("/docs")}, "readonly")},
       {AddFolder{"docs", "L-docs", "/checked/docs", kPeers, syncthing::kReceiveOnly}}},
      {"folder in the engine with every peer: nothing to do",
       {InEngine("photos", {kSelf, kPeerA, kPeerB})},
       {},
       {Listed("photos", {Here("/photos")})},
       {}},
      {"folder in the engine gets only the peers it lacks",
       {InEngine("photos", {kSelf, kPeerA})},
       {},
       {Listed("photos", {Here("/photos")})},
       {AddPeer{"photos", "L-photos", kPeerB}}},
      {"read-only share of an engine folder switches it to receiving, once",
       {InEngine("docs", {kPeerA, kPeerB}), InEngine("notes", {kPeerA, kPeerB}, syncthing::kReceiveOnly),
        InEngine("inbox", {kPeerA, kPeerB}, syncthing::kReceiveOnly)},
       {},
       {Listed("docs", {Here("/docs")}, "readonly"), Listed("notes", {Here("/notes")}, "readonly"),
        Listed("inbox", {Here("/inbox")}, "readwrite")},
       {SetReceiveOnly{"docs", "L-docs"}}},
      {"folders no longer listed here go, in ID order, but never the common folder",
       {InEngine("zeta", {}), InEngine(kShared, {kXav}), InEngine("alpha", {}), InEngine("elsewhere", {}),
        InEngine("kept", {kPeerA, kPeerB})},
       {kXav},
       {Listed("kept", {Here("/kept")}), Listed("elsewhere", {Elsewhere("/a/elsewhere")}),
        Listed("", {Here("/no-id")})},
       {RemoveFolder{"alpha"}, RemoveFolder{"elsewhere"}, RemoveFolder{"zeta"}}},
      {"listed here without a usable path: kept in the engine, left alone",
       {InEngine("empty", {}), InEngine("refused", {})},
       {},
       {Listed("empty", {Here("")}), Listed("refused", {Here("/refused/x")}),
        Listed("new-refused", {Here("/refused/y")}), Listed("new-empty", {Here("")})},
       {}},
      {"members are added under their name, once, before the folder; never to the common folder",
       {InEngine(kShared, {kSelf, kXav}), InEngine("docs", {kPeerA, kPeerB})},
       {kXav},
       {Listed("photos", {Here("/photos", true), Member(kBea, "Bea (laptop)"), Member(kAnn, ""), Member(kSelf, "me"),
                          Member(kPeerA, "a"), Member("NOT-AN-ID", "bad"), Member(kBea, "Bea again")}),
        Listed("docs", {Here("/docs", true), Member(kAnn, "Ann (studio)"), Member(kXav, "Xav")})},
       {AddMember{kBea, "Bea (laptop)", "L-photos"}, AddMember{kAnn, "7HIV7J2", "L-photos"},
        AddFolder{"photos", "L-photos", "/checked/photos", PeersAnd({kBea, kAnn}), syncthing::kSendReceive},
        AddPeer{"docs", "L-docs", kAnn}, AddPeer{"docs", "L-docs", kXav}},
       {},
       {},
       {kAnn, kBea}},
      {"a member of a folder without a usable path is not added, nor pruned",
       {},
       {kAnn},
       {Listed("refused", {Here("/refused/x", true), Member(kBea, "Bea")}),
        Listed("elsewhere", {Elsewhere("/a/x"), Member(kAnn, "Ann")})},
       {},
       {kAnn, kBea},
       {},
       {kAnn, kBea}},
      {"devices the server no longer lists on a folder are unshared when it knows the members",
       {InEngine("photos", {kSelf, kPeerA, kPeerB, kBea, kAnn}), InEngine(kShared, {kSelf, kPeerA, kPeerB, kXav}),
        InEngine("old", {kPeerA, kBea}), InEngine("refused", {kPeerA, kPeerB, kBea})},
       {kAnn, kBea, kXav},
       {Listed("photos", {Here("/photos", true), Member(kAnn, "Ann")}), Listed(kShared, {Here("/shared", true)}),
        Listed("old", {Here("/old")}), Listed("refused", {Here("/refused/x", true)})},
       {UnshareFolder{"photos", "L-photos", kBea}, AddPeer{"old", "L-old", kPeerB},
        UnshareFolder{"refused", "L-refused", kBea}},
       {kAnn, kBea},
       {kBea},
       {kAnn, kBea}},
      {"share devices are pruning candidates only when neither the account nor a folder names them",
       {InEngine("photos", {kPeerA, kPeerB, kAnn})},
       {kAnn, kBea, kXav},
       {Listed("photos", {Here("/photos", true), Member(kAnn, "Ann")})},
       {},
       {kAnn, kBea, kXav, kPeerA},
       {kXav, kBea},  // in the record's order
       {kAnn, kBea, kXav, kPeerA}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FolderPlan plan = PlanFolders(InputOf(c), Usable);
    EXPECT_EQ(plan.steps, c.steps);
    EXPECT_EQ(plan.prune_candidates, c.prune);
    EXPECT_EQ(plan.share_devices, c.new_record);
  }
}

// The check is made once for each listed folder that names a path for this computer, in list order,
// and only for those: it may log and create directories.
TEST(PlanFolders, ChecksOnlyThePathsListedForThisComputer) {
  Case c;
  c.engine_folders = {InEngine("photos", {kPeerA, kPeerB})};
  c.folders = {Listed("photos", {Here("/photos")}),     Listed("", {Here("/no-id")}),
               Listed("elsewhere", {Elsewhere("/a")}),  Listed("empty", {Here("")}),
               Listed("docs", {Here("/refused/docs")}), Listed("new", {Elsewhere("/a/new"), Here("/new")})};
  std::vector<std::string> checked;
  PlanFolders(InputOf(c), [&](const api::Folder& f, const std::string& path) {
    checked.push_back(f.syncthing_id + ":" + path);
    return Usable(f, path);
  });
  EXPECT_THAT(checked, ::testing::ElementsAre("photos:/photos", "docs:/refused/docs", "new:/new"));
}

TEST(PlanFolders, Versioning) {
  struct Row {
    std::string name;
    std::vector<syncthing::FolderConfig> engine_folders;
    std::vector<api::Folder> folders;
    std::map<std::string, int> keep_days;
    std::vector<FolderStep> steps;
  };
  const Row rows[] = {
      {"folders keeping nothing get the default, the common folder too",
       {InEngine("photos", kPeers, syncthing::kSendReceive, ""), InEngine(kShared, {}, syncthing::kSendReceive, "")},
       {Listed("photos", {Here("/photos")})},
       {},
       {SetVersioning{"photos", "photos", syncthing::kDefaultKeepDays},
        SetVersioning{kShared, kShared, syncthing::kDefaultKeepDays}}},
      {"the user's choice: off stays off, other days are the ones given",
       {InEngine("off", kPeers, syncthing::kSendReceive, ""), InEngine("week", kPeers, syncthing::kSendReceive, "")},
       {Listed("off", {Here("/off")}), Listed("week", {Here("/week")})},
       {{"off", 0}, {"week", 7}},
       {SetVersioning{"week", "week", 7}}},
      {"versioning of another type or age is left as it is",
       {InEngine("simple", kPeers, syncthing::kSendReceive, "simple"), InEngine("kept", kPeers)},
       {Listed("simple", {Here("/simple")}), Listed("kept", {Here("/kept")})},
       {{"kept", 7}},
       {}},
      {"a folder being removed is not versioned first",
       {InEngine("gone", {}, syncthing::kSendReceive, "")},
       {},
       {},
       {RemoveFolder{"gone"}}},
      {"a new folder is added with the days chosen for it, off included",
       {},
       {Listed("new", {Here("/new")}), Listed("off", {Here("/off")})},
       {{"off", 0}},
       {AddFolder{"new", "L-new", "/checked/new", kPeers, syncthing::kSendReceive, syncthing::kDefaultKeepDays},
        AddFolder{"off", "L-off", "/checked/off", kPeers, syncthing::kSendReceive, 0}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Case c;
    c.engine_folders = r.engine_folders;
    c.folders = r.folders;
    FolderPassInput in = InputOf(c);
    in.keep_days = r.keep_days;
    EXPECT_EQ(PlanFolders(in, Usable).steps, r.steps);
  }
}

TEST(UnusedDevices, OnlyThoseOnNoEngineFolder) {
  syncthing::Config engine;
  engine.folders = {InEngine("photos", {kPeerA, kAnn}), InEngine(kShared, {kXav}), InEngine("empty", {})};
  struct Row {
    std::vector<std::string> candidates;
    std::vector<std::string> unused;
  };
  const Row rows[] = {
      {{}, {}},
      {{kBea}, {kBea}},
      {{kAnn, kBea, kXav}, {kBea}},  // one that pairing gave the common folder stays
      {{kBea, "GONE"}, {kBea, "GONE"}},
  };
  for (const auto& r : rows) EXPECT_EQ(UnusedDevices(r.candidates, engine), r.unused);
}

}  // namespace
}  // namespace tavrin::agent
