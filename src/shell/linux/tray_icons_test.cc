/*
 * Calls WriteTrayIcons on a fresh folder under the system's temporary directory and checks the
 * result on disk: where the new folder sits, its mode, and one readable SVG for each of the three
 * tray states. Names and file contents go into sets, so two states sharing either one would leave
 * that set smaller than three. A second call, with a parent that does not exist, has to come back
 * as an error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "base/crypto.h"
#include "base/fs.h"
#include "shell/linux/tray_indicator.h"
#include "shell/tray.h"

namespace qorv::shell {
namespace {

TEST(TrayIconsTest, EveryStateHasItsOwnIconReadableByTheTrayHost) {
  const std::filesystem::path parent = std::filesystem::temp_directory_path() / ("qorv-icons-test-" + *NewUuidV4());
  std::filesystem::create_directory(parent);
  auto dir = WriteTrayIcons(parent.string());
  ASSERT_TRUE(dir.has_value()) << dir.error().Text();
  EXPECT_EQ(std::filesystem::path(*dir).parent_path(), parent);

  struct stat st{};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  // The 07777 mask keeps the set-id and sticky bits as well, so a match with 0755 also shows that
  // none of them is set.
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "the tray host may be another user; only we may write";

  std::set<std::string> names, pictures;
  for (TrayState state : {TrayState::kDisconnected, TrayState::kConnecting, TrayState::kConnected}) {
    const std::string name(TrayIconName(state));
    names.insert(name);
    const auto file = std::filesystem::path(*dir) / (name + ".svg");
    auto data = fs::ReadFile(file);
    ASSERT_TRUE(data.has_value()) << name << ": " << data.error().Text();
    EXPECT_TRUE(data->starts_with("<svg ") && data->find("</svg>") != std::string::npos) << name;
    pictures.insert(*data);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << name;
  }
  EXPECT_EQ(names.size(), 3u) << "each state has a name of its own";
  EXPECT_EQ(pictures.size(), 3u) << "and a picture of its own";
  // Nothing else (no temporary files) in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(*dir), std::filesystem::directory_iterator()), 3);

  // A parent that cannot hold the folder is an error, not a half-written set.
  auto bad = WriteTrayIcons((parent / "missing" / "deeper").string());
  // mkdtemp creates only the last path component, so it fails while "missing" is absent.
  EXPECT_FALSE(bad.has_value());
  std::filesystem::remove_all(parent);
}

}  // namespace
}  // namespace qorv::shell
