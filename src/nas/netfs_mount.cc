// SMB mounts through the NetFS framework on macOS without any sign-in window; elsewhere a stub.
#include "nas/netfs_mount.h"

#ifdef __APPLE__
#include <CoreFoundation/CoreFoundation.h>
#include <NetFS/NetFS.h>
#include <errno.h>

#include <fmt/format.h>
#endif

namespace tavrin::nas {

#ifdef __APPLE__
namespace {

// Owns one Core Foundation reference; null is allowed.
template <class T>
class CfRef {
 public:
  explicit CfRef(T ref) : ref_(ref) {}
  ~CfRef() {
    if (ref_ != nullptr) CFRelease(ref_);
  }
  CfRef(const CfRef&) = delete;
  CfRef& operator=(const CfRef&) = delete;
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

// In the words the mount program would use, which the dashboard turns into plain ones.
std::string FailureText(int rc) {
  if (rc == ENOENT) return "share does not exist";
  if (rc == EAUTH || rc == EACCES || rc == EPERM) return "Authentication error";
  if (rc > 0) return base::ErrnoText(rc);
  return fmt::format("network file system error {}", rc);
}

}  // namespace

base::Status NetFsMount(const std::string& url, const std::string& mount_point, const std::string& user,
                        const std::string& password) {
  CfRef<CFStringRef> url_text(NewString(url));
  if (url_text.get() == nullptr) return base::Error("invalid share address");
  CfRef<CFURLRef> share(CFURLCreateWithString(kCFAllocatorDefault, url_text.get(), nullptr));
  if (share.get() == nullptr) return base::Error("invalid share address");
  CfRef<CFURLRef> dir(CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault,
                                                              reinterpret_cast<const UInt8*>(mount_point.c_str()),
                                                              static_cast<CFIndex>(mount_point.size()), true));
  if (dir.get() == nullptr) return base::Error("invalid mount point");
  CfRef<CFStringRef> user_ref(user.empty() ? nullptr : NewString(user));
  CfRef<CFStringRef> password_ref(user.empty() || password.empty() ? nullptr : NewString(password));
  CfRef<CFMutableDictionaryRef> open_options(NewDictionary());
  CfRef<CFMutableDictionaryRef> mount_options(NewDictionary());
  if (open_options.get() == nullptr || mount_options.get() == nullptr) return base::Error("out of memory");
  // An agent in the background must never put up a sign-in window.
  CFDictionarySetValue(open_options.get(), kNAUIOptionKey, kNAUIOptionNoUI);
  // At the mount point itself, not in a new directory below it.
  CFDictionarySetValue(mount_options.get(), kNetFSMountAtMountDirKey, kCFBooleanTrue);
  CFArrayRef mounted = nullptr;
  int rc = NetFSMountURLSync(share.get(), dir.get(), user_ref.get(), password_ref.get(), open_options.get(),
                             mount_options.get(), &mounted);
  if (mounted != nullptr) CFRelease(mounted);
  if (rc != 0) return base::Error(FailureText(rc));
  return base::Ok();
}

#else

base::Status NetFsMount(const std::string&, const std::string&, const std::string&, const std::string&) {
  return base::Error("no network file system call on this platform");
}

#endif

}  // namespace tavrin::nas
