// Owner-only files on Windows: what we make grants SYSTEM, the
// Administrators and our user and nobody else and inherits nothing from the
// folder above; a folder that others may change is refused.
#include <windows.h>
// After windows.h: these need its types.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/crypto.h"
#include "base/error_codes.h"
#include "base/fs.h"
#include "base/fs_win_internal.h"
#include "base/under_wine.h"

namespace qorv {
namespace {

// Gives "?" when the SID cannot be converted, which matches no expected account and so fails the
// comparison instead of stopping the run.
std::wstring SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return L"?";
  std::wstring out(text);
  LocalFree(text);
  return out;
}

// Asks the token again instead of using the code under test, so a wrong user there shows up as a
// mismatch here.
std::wstring ProcessUser() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string info(size, '\0');
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, info.data(), size, &size));
  CloseHandle(token);
  return SidText(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid);
}

// A summary of one access list, made for comparing: accounts are kept as a set, so neither the
// order of entries nor a repeated account matters.
struct Acl {
  bool isProtected = false;
  std::set<std::wstring> fullAccess;  // SIDs of allow entries with all file rights
  int otherEntries = 0;               // any other entry that applies to the object itself
  int inheritable = 0;                // allow entries passed on to children
};

// If the list cannot be read, the failure is recorded and an empty summary returned, whose
// isProtected is false.
Acl ReadAcl(const fs::Path& p) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  Acl out;
  std::wstring name = p.wstring();
  const DWORD rc = GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                         &dacl, nullptr, &sd);
  EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS)) << p.string();
  if (rc != ERROR_SUCCESS) return out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  out.isProtected = (control & SE_DACL_PROTECTED) != 0;
  EXPECT_NE(dacl, nullptr) << "no access list: everyone has every right";
  // EXPECT_NE does not end the function, so the loop has to guard against a null list itself.
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    GetAce(dacl, i, &raw);
    // The header is laid out alike in all entry types; Mask and SidStart are used only after the
    // type has been checked.
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    // Counted before inherit-only entries are skipped, because those are passed on to children as
    // well. The entry's type is not looked at here.
    if (ace->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) ++out.inheritable;
    if (ace->Header.AceFlags & INHERIT_ONLY_ACE) continue;
    // All bits of FILE_ALL_ACCESS must be there; an allow entry with fewer rights lands in
    // otherEntries.
    if (ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && (ace->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS) {
      out.fullAccess.insert(SidText(&ace->SidStart));
    } else {
      ++out.otherEntries;
    }
  }
  LocalFree(sd);
  return out;
}

// Replaces the list on `p` and blocks inheritance from its parent. A failed ASSERT leaves only
// this helper, not the test that called it.
void SetAcl(const fs::Path& p, const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  // SetNamedSecurityInfoW wants a writable string, hence the copy of the path.
  std::wstring name = p.wstring();
  EXPECT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  // `dacl` points into `sd`, so the descriptor is freed only after the list has been applied.
  LocalFree(sd);
}

class FsWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Wine keeps no Windows access list on a file: it derives one from the
    // Unix mode bits (no Administrators entry, no protection), so what is
    // applied can only be read back on Windows.
    if (base::UnderWine()) GTEST_SKIP() << "Wine derives access lists from Unix mode bits";
    // A fresh UUID gives each test its own folder, so runs side by side do not meet.
    root_ = std::filesystem::temp_directory_path() / ("qorv-fs-" + *NewUuidV4());
    std::filesystem::create_directories(root_);
    // The scratch folder itself is left wide open, as a shared folder would be:
    // what we make inside must not inherit that.
    SetAcl(root_, L"D:P(A;OICI;FA;;;WD)");
  }
  void TearDown() override {
    std::error_code ec;
    // After a skip root_ is still empty and there is nothing to remove. The error_code form keeps
    // a failed clean-up from throwing.
    std::filesystem::remove_all(root_, ec);
  }
  fs::Path root_;
};

TEST_F(FsWinTest, FoldersAndFilesWeMakeAreOwnerOnly) {
  // S-1-5-18 is SYSTEM and S-1-5-32-544 the Administrators group.
  const std::set<std::wstring> owners = {L"S-1-5-18", L"S-1-5-32-544", ProcessUser()};
  // Two levels are made in one call, and both are checked below: the intermediate folder needs the
  // list as much as the last one.
  ASSERT_TRUE(fs::MakeDirs(root_ / "data" / "logs"));
  ASSERT_TRUE(fs::WriteFileAtomic(root_ / "data" / "state.json", "{}"));
  ASSERT_TRUE(fs::AppendFile(root_ / "data" / "logs" / "app.log", "line\n"));
  struct Case {
    fs::Path path;
    bool folder;
  };
  for (const Case& c : {Case{root_ / "data", true}, Case{root_ / "data" / "logs", true},
                        Case{root_ / "data" / "state.json", false}, Case{root_ / "data" / "logs" / "app.log", false}}) {
    SCOPED_TRACE(c.path.string());
    const Acl acl = ReadAcl(c.path);
    EXPECT_TRUE(acl.isProtected);
    EXPECT_EQ(acl.fullAccess, owners);
    EXPECT_EQ(acl.otherEntries, 0);
    // Folders hand the same list to what is made in them later.
    EXPECT_EQ(acl.inheritable, c.folder ? 3 : 0);
  }
  // Passes although root_ above it is open to everyone, since the check looks at the folder alone.
  EXPECT_TRUE(fs::CheckPrivateDir(root_ / "data"));
}

// Works on descriptors built in memory, with no folder and no fixture, so it is not skipped under
// Wine.
TEST(FsWinRule, FolderOthersMayChangeIsRefused) {
  const std::wstring me = ProcessUser();
  const std::wstring mine = L"(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + me + L")";
  struct Case {
    const char* what;
    std::wstring sddl;
    bool safe;
  };
  // In SDDL the place decides the meaning: WD as a right is WRITE_DAC, as an account it is
  // Everyone. 0x2 is FILE_ADD_FILE and 0x40 FILE_DELETE_CHILD, each enough alone for a refusal. IO
  // marks an entry that applies only to children. The last case has no D: part, so the descriptor
  // holds no list at all.
  const Case cases[] = {
      {"ours alone", L"O:" + me + L"D:P" + mine, true},
      {"owned by the Administrators", L"O:BAD:P" + mine, true},
      {"others may read", L"O:" + me + L"D:P" + mine + L"(A;OICI;FRFX;;;WD)", true},
      {"others may only create in folders made inside", L"O:" + me + L"D:P" + mine + L"(A;OICIIO;FA;;;WD)", true},
      {"others are denied", L"O:" + me + L"D:P" + mine + L"(D;OICI;FA;;;WD)", true},
      {"owned by another user", L"O:S-1-5-21-1-2-3-1001D:P" + mine, false},
      {"everyone may write", L"O:" + me + L"D:P" + mine + L"(A;OICI;FW;;;WD)", false},
      {"users may add files", L"O:" + me + L"D:P" + mine + L"(A;;0x2;;;BU)", false},
      {"users may change the access list", L"O:" + me + L"D:P" + mine + L"(A;;WD;;;BU)", false},
      {"guests may delete inside", L"O:" + me + L"D:P" + mine + L"(A;;0x40;;;BG)", false},
      {"generic all for authenticated users", L"O:" + me + L"D:" + mine + L"(A;;GA;;;AU)", false},
      {"no access list at all", L"O:" + me, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl.c_str(), SDDL_REVISION_1, &sd, nullptr));
    const auto why = fs::internal::OthersMayChange(sd);
    // Prints the reason when a descriptor that should pass is refused.
    EXPECT_EQ(!why.has_value(), c.safe) << why.value_or("");
    LocalFree(sd);
  }
}

TEST_F(FsWinTest, FolderWithAnEntryForOthersIsRefused) {
  ASSERT_TRUE(fs::MakeDirs(root_ / "d"));
  // Shows that the folder passes first, so the refusal below can come only from the new list.
  EXPECT_TRUE(fs::CheckPrivateDir(root_ / "d"));
  const std::wstring mine = L"(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + ProcessUser() + L")";
  // FW includes the bit for adding files, and BU, the Users group, is not one of the accepted
  // accounts.
  SetAcl(root_ / "d", L"D:P" + mine + L"(A;OICI;FW;;;BU)");
  EXPECT_EQ(fs::CheckPrivateDir(root_ / "d").error().Code(), codes::kUnsafeFolder);
}

// Both refusals come before any access list is read, so this needs no skip under Wine.
TEST(FsWinRule, OnlyRealFoldersPass) {
  const fs::Path dir = std::filesystem::temp_directory_path() / ("qorv-fs-" + *NewUuidV4());
  ASSERT_TRUE(fs::MakeDirs(dir));
  ASSERT_TRUE(fs::WriteFileAtomic(dir / "file", "x"));
  // A plain file can be opened by the same call; it is the missing directory attribute that
  // refuses it.
  EXPECT_EQ(fs::CheckPrivateDir(dir / "file").error().Code(), codes::kUnsafeFolder);
  // Here the open itself fails, and the code is the same.
  EXPECT_EQ(fs::CheckPrivateDir(dir / "missing").error().Code(), codes::kUnsafeFolder);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace qorv
