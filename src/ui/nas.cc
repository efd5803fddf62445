// The account's network shares: list, add (then mount at once), change and remove through the
// account server, and a one-off test mount that never involves the server.
#include "ui/nas.h"

#include <unistd.h>

#include <cstdlib>

#include "base/fs.h"
#include "base/json.h"
#include "base/random.h"
#include "nas/manager.h"
#include "ui/answer.h"

namespace tavrin::ui {
namespace {

// A directory of its own for each test, so two tests at once never share a mount point.
std::string TestDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  auto suffix = base::RandomBytes(6);
  return base::JoinPath(base, "tavrin_nas_test" + (suffix.ok() ? "_" + base::HexEncode(*suffix) : std::string()));
}

}  // namespace

NasArea::NasArea(StateProvider& provider, Background& background)
    : provider_(provider), mounter_(dynamic_cast<NASMounter*>(&provider)), background_(background) {}

void NasArea::HandleNas(Request& r, ResponseWriter& w) {
  auto answer = provider_.ShowNas(r.ctx);
  if (mounter_ == nullptr || !answer.ok()) {
    WriteAnswer(w, answer);
    return;
  }
  base::Json list = answer->object ? base::Json::parse(answer->object->json) : base::Json::object();
  // The account lists the shares; only this computer knows whether they are mounted here.
  if (auto it = list.find("nas"); it != list.end() && it->is_array()) {
    for (auto& share : *it) {
      if (!share.is_object()) continue;
      NASMountState state = mounter_->MountState(base::StringOr(share, "id"));
      if (!state.mounted_at.empty()) share["mounted_at"] = state.mounted_at;
      if (!state.error.empty()) share["mount_error"] = state.error;
    }
  }
  WriteJson(w, list);
}

void NasArea::HandleNasAdd(Request& r, ResponseWriter& w) {
  if (!WriteAnswerBody(w, provider_.AddNas(r.ctx, PageBody(r.body)))) return;
  if (NASMounter* mounter = mounter_) {
    // Mounted now rather than at the next scheduled pass.
    background_.Go([mounter](const base::ContextPtr& ctx) { mounter->MountNAS(ctx); });
  }
}

void NasArea::HandleNasChange(Request& r, ResponseWriter& w) {
  WriteAnswer(w, provider_.ChangeNas(r.ctx, r.Param("id"), PageBody(r.body)));
}

void NasArea::HandleNasRemove(Request& r, ResponseWriter& w) {
  std::string id = r.Param("id");
  // The page promises that a removed share is unmounted; only once the account has let it go.
  if (WriteAnswer(w, provider_.RemoveNas(r.ctx, id))) {
    if (NASMounter* mounter = mounter_) {
      background_.Go([mounter, id](const base::ContextPtr& ctx) { mounter->UnmountNAS(ctx, id); });
    }
  }
}

void NasArea::HandleNasTest(Request& r, ResponseWriter& w) {
  auto fields = DecodeTextFields(r.body, {"host", "share", "smb_username", "smb_password"});
  if (!fields.ok()) {
    WriteJson(w, base::Json{{"ok", false}, {"error", "invalid request"}});
    return;
  }
  const auto& f = *fields;
  std::string dir = TestDirectory();
  (void)base::MkdirAll(dir, 0750);  // a failure shows up in the mount
  base::Status st = nas::TestConnection(*r.ctx, f[0], f[1], f[2], f[3], dir);
  WriteJson(w, st.ok() ? base::Json{{"ok", true}}
                       : base::Json{{"ok", false}, {"error", nas::PlainMountError(st.error(), f[0], f[1])}});
  // Only an empty directory goes: if the unmount failed, the share and its files stay untouched.
  (void)rmdir(dir.c_str());
}

}  // namespace tavrin::ui
