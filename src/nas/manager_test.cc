// The mount manager's rules that hold on every platform: where a share goes, and a NetFS status
// put into words however the error that carries it was wrapped.
#include "nas/manager.h"

#include <gtest/gtest.h>

#include "nas/mount.h"
#include "testing/temp_dir.h"

namespace tavrin::nas {
namespace {

TEST(ManagerTest, MountPointResolution) {
  testing::TempHome home;
  struct Case {
    std::string name, mount_point, want;
  } cases[] = {
      {"Office: 2/3", "", home.Join("Tavrin/NAS/Office__2_3")},
      {"a\\b c", "", home.Join("Tavrin/NAS/a_b_c")},
      {"n", "~/shares/nas/", home.Join("shares/nas")},
      {"n", "/mnt//x/./y/../z/", "/mnt/x/z"},
      {"n", "relative/dir/", "relative/dir"},
      {"n", "~", home.path()},  // refused later as the home itself, not as a relative path
      // A name makes no hidden mount point, nor one that names the folder itself or its parent.
      {".ssh", "", home.Join("Tavrin/NAS/_ssh")},
      {"..", "", home.Join("Tavrin/NAS/_.")},
      {".", "", home.Join("Tavrin/NAS/_")},
  };
  for (const auto& c : cases) {
    auto mp = ResolveMountPoint({"id", c.name, "h", "s", "", "", c.mount_point});
    ASSERT_TRUE(mp.ok()) << c.name;
    EXPECT_EQ(*mp, c.want) << c.name << " " << c.mount_point;
  }
}

TEST(ManagerTest, NetFsFailuresInPlainWords) {
  // As MountAt hands a failed NetFS mount up: wrapped once.
  EXPECT_EQ(PlainMountError(base::Wrapf(NetFsError(80), "mount"), "nas.local", "Photos"),
            "The server refused the sign-in: check the user name and password");
  EXPECT_EQ(PlainMountError(base::Wrapf(base::Wrapf(NetFsError(-5045), "mount"), "test"), "nas.local", "Photos"),
            "The password must be changed on nas.local before the share can be mounted");
  EXPECT_EQ(PlainMountError(NetFsError(2), "nas.local", "Photos"), "The share \"Photos\" was not found on nas.local");
  // Texts that only look like the mount program's are still read as the status they carry.
  EXPECT_EQ(PlainMountError(base::Wrapf(NetFsError(4242), "Permission denied"), "nas.local", "Photos"),
            "The share \"Photos\" on nas.local could not be mounted (NetFS status 4242)");
}

}  // namespace
}  // namespace tavrin::nas
