// SMB mounts through the NetFS framework: no sign-in window ever, and a mount still connecting is
// called off when the task that asked for it ends (NetFSMountURLSync would sit out NetFS's own
// time-outs, which run to minutes for a host that does not answer).
#include <CoreFoundation/CoreFoundation.h>
#include <NetFS/NetFS.h>
#include <dispatch/dispatch.h>
#include <errno.h>

#include <memory>

#include "base/mutex.h"
#include "nas/manager.h"
#include "nas/mount.h"

namespace tavrin::nas {
namespace {

// The shared words are keyed by these values; here the SDK vouches for them.
static_assert(static_cast<int>(NetFsStatus::kPermissionDenied) == EPERM);
static_assert(static_cast<int>(NetFsStatus::kNoSuchEntry) == ENOENT);
static_assert(static_cast<int>(NetFsStatus::kAccessDenied) == EACCES);
static_assert(static_cast<int>(NetFsStatus::kBusy) == EBUSY);
static_assert(static_cast<int>(NetFsStatus::kExists) == EEXIST);
static_assert(static_cast<int>(NetFsStatus::kNotDirectory) == ENOTDIR);
static_assert(static_cast<int>(NetFsStatus::kInvalidArgument) == EINVAL);
static_assert(static_cast<int>(NetFsStatus::kNetworkDown) == ENETDOWN);
static_assert(static_cast<int>(NetFsStatus::kNetworkUnreachable) == ENETUNREACH);
static_assert(static_cast<int>(NetFsStatus::kConnectionReset) == ECONNRESET);
static_assert(static_cast<int>(NetFsStatus::kTimedOut) == ETIMEDOUT);
static_assert(static_cast<int>(NetFsStatus::kConnectionRefused) == ECONNREFUSED);
static_assert(static_cast<int>(NetFsStatus::kHostDown) == EHOSTDOWN);
static_assert(static_cast<int>(NetFsStatus::kHostUnreachable) == EHOSTUNREACH);
static_assert(static_cast<int>(NetFsStatus::kAuthentication) == EAUTH);
static_assert(static_cast<int>(NetFsStatus::kNeedAuthenticator) == ENEEDAUTH);
static_assert(static_cast<int>(NetFsStatus::kCanceled) == ECANCELED);
static_assert(static_cast<int>(NetFsStatus::kPasswordNeedsChange) == ENETFSPWDNEEDSCHANGE);
static_assert(static_cast<int>(NetFsStatus::kPasswordPolicy) == ENETFSPWDPOLICY);
static_assert(static_cast<int>(NetFsStatus::kAccountRestricted) == ENETFSACCOUNTRESTRICTED);
static_assert(static_cast<int>(NetFsStatus::kNoSharesAvailable) == ENETFSNOSHARESAVAIL);
static_assert(static_cast<int>(NetFsStatus::kNoAuthMechanism) == ENETFSNOAUTHMECHSUPP);
static_assert(static_cast<int>(NetFsStatus::kNoProtocolVersion) == ENETFSNOPROTOVERSSUPP);

// Owns one Core Foundation reference (a Create or Copy result); null is allowed.
template <class T>
class CfRef {
 public:
  explicit CfRef(T ref = nullptr) : ref_(ref) {}
  ~CfRef() {
    if (ref_ != nullptr) CFRelease(ref_);
  }
  CfRef(const CfRef&) = delete;
  CfRef& operator=(const CfRef&) = delete;
  void Reset(T ref) {
    if (ref_ != nullptr) CFRelease(ref_);
    ref_ = ref;
  }
  T get() const { return ref_; }

 private:
  T ref_;
};

CFStringRef NewString(const std::string& text) {
  return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                 static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}

CFMutableDictionaryRef NewDictionary() {
  return CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                   &kCFTypeDictionaryValueCallBacks);
}

// One mount request: what it hands NetFS, and what its completion hands back. Shared with the
// completion block, which may still run after a cancelled wait has returned, so NetFS's arguments
// live as long as the block does.
struct PendingMount {
  CfRef<CFURLRef> url;
  CfRef<CFURLRef> dir;
  CfRef<CFStringRef> user;
  CfRef<CFStringRef> password;
  CfRef<CFMutableDictionaryRef> open_options;
  CfRef<CFMutableDictionaryRef> mount_options;

  base::Mutex mu;
  base::CondVar cv;
  bool finished GUARDED_BY(mu) = false;
  bool abandoned GUARDED_BY(mu) = false;  // the task ended first
  int status GUARDED_BY(mu) = 0;
};

// Every completion and every cancel runs on this one serial queue, so a cancel never meets a
// completion of the same request half-way. Never released: it lives as long as the process.
dispatch_queue_t MountQueue() {
  static dispatch_queue_t queue = dispatch_queue_create("tavrin.nas.mount", DISPATCH_QUEUE_SERIAL);
  return queue;
}

}  // namespace

base::Status MountShare(const base::Context& ctx, const std::string& mount_point, const Connection& c) {
  if (auto err = ctx.Err()) return *err;
  auto address = SmbUrl(c.host, c.share, c.smb_username);
  if (!address.ok()) return address.error();

  auto req = std::make_shared<PendingMount>();
  CfRef<CFStringRef> address_text(NewString(*address));
  if (address_text.get() == nullptr) return base::Error("invalid share address");
  req->url.Reset(CFURLCreateWithString(kCFAllocatorDefault, address_text.get(), nullptr));
  if (req->url.get() == nullptr) return base::Errorf("invalid share address {}", *address);
  req->dir.Reset(CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault,
                                                         reinterpret_cast<const UInt8*>(mount_point.c_str()),
                                                         static_cast<CFIndex>(mount_point.size()), true));
  if (req->dir.get() == nullptr) return base::Error("invalid mount point");
  // The password goes to NetFS as an argument: a command line or an address would show it.
  if (!c.smb_username.empty()) req->user.Reset(NewString(c.smb_username));
  if (!c.smb_username.empty() && !c.smb_password.empty()) req->password.Reset(NewString(c.smb_password));
  req->open_options.Reset(NewDictionary());
  req->mount_options.Reset(NewDictionary());
  if (req->open_options.get() == nullptr || req->mount_options.get() == nullptr) return base::Error("out of memory");
  // An agent in the background must never put up a sign-in window.
  CFDictionarySetValue(req->open_options.get(), kNAUIOptionKey, kNAUIOptionNoUI);
  // At the mount point itself, not in a new directory below it.
  CFDictionarySetValue(req->mount_options.get(), kNetFSMountAtMountDirKey, kCFBooleanTrue);

  // The block holds its own reference to the request. NetFS hands the mount points over without
  // giving them to us (the block's arguments are borrowed), so they are not released here.
  AsyncRequestID id = nullptr;
  int rc = NetFSMountURLAsync(req->url.get(), req->dir.get(), req->user.get(), req->password.get(),
                              req->open_options.get(), req->mount_options.get(), &id, MountQueue(),
                              ^(int status, AsyncRequestID /*id*/, CFArrayRef /*mountpoints*/) {
                                base::MutexLock lock(req->mu);
                                req->finished = true;
                                req->status = status;
                                req->cv.NotifyAll();
                              });
  if (rc != 0) return NetFsError(rc);

  {
    base::CancelRegistration wake(std::const_pointer_cast<base::Context>(ctx.shared_from_this()), [req] {
      base::MutexLock lock(req->mu);
      req->abandoned = true;
      req->cv.NotifyAll();
    });
    base::MutexLock lock(req->mu);
    while (!req->finished && !req->abandoned) req->cv.Wait(req->mu);
    if (req->finished) return req->status == 0 ? base::Ok() : base::Status(NetFsError(req->status));
  }
  // On the completions' queue, so that a completion that has run is seen before the cancel, and a
  // finished request (whose ID NetFS may have let go) is never cancelled. One that NetFS finishes
  // in that very instant stays mounted without being recorded; the next attempt finds its mount
  // point and records it.
  dispatch_sync(MountQueue(), ^(void) {
    bool finished = false;
    {
      base::MutexLock lock(req->mu);
      finished = req->finished;
    }
    if (!finished) (void)NetFSMountURLCancel(id);
  });
  return ctx.Err().value_or(base::CanceledError());
}

}  // namespace tavrin::nas
