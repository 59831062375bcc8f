// Finding the installed WebView2 runtime through its registration. The tests write the
// machine-wide registration, so they run only in a scratch Wine prefix
// (TQ_TEST_SCRATCH_DRIVE_C), where the test ui_stand_in_runtime_install has also
// registered the stand-in runtime per user.
#include "ui/webview2_runtime_windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace tq::win {
namespace {

using ::testing::ElementsAreArray;

// RegisterMachineWide and RemoveMachineRegistration both use this path with KEY_WOW64_32KEY. With
// different views, the cleanup would miss the key that was written.
constexpr const wchar_t* kClientKey =
    L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// Each test starts with no machine-wide key, so perUser_ holds just what the per-user registration
// yields. The tests use it as the fixed tail of the expected list.
class RuntimeRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TQ_TEST_SCRATCH_DRIVE_C"))
      GTEST_SKIP() << "changes the machine's WebView2 registration: scratch Wine prefix only";
    // Must come before the candidates are read: a key left by an aborted run would otherwise be
    // counted as per user.
    RemoveMachineRegistration();
    perUser_ = WebView2ClientCandidates();
    ASSERT_FALSE(perUser_.empty()) << "the stand-in runtime is not registered per user";
  }
  void TearDown() override { RemoveMachineRegistration(); }

  static void RemoveMachineRegistration() {
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kClientKey, KEY_WOW64_32KEY, 0);
  }

  // As the installer writes it: in the 32-bit view of the registry.
  static void RegisterMachineWide(const std::wstring& version,
                                  const std::optional<std::wstring>& location) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kClientKey, 0, nullptr, 0,
                              KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size is in bytes and includes the terminating null: "121.0.2277.83" has 13 characters,
    // so 14 * 2 = 28 bytes are written. An empty version still creates the value.
    auto set = [key](const wchar_t* name, const std::wstring& value) {
      RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    };
    set(L"pv", version);
    // Without a location the value is absent, not empty.
    if (location) set(L"location", *location);
    RegCloseKey(key);
  }

  std::vector<std::wstring> perUser_;
};

TEST_F(RuntimeRegistrationTest, TriesTheMachineWideRuntimeFirstWhenItNamesAVersion) {
  const std::wstring client = L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
  const std::wstring standard =
      KnownFolder(FOLDERID_ProgramFilesX86) + L"\\Microsoft\\EdgeWebView\\Application";
  const struct {
    const char* name;
    std::wstring version;
    std::optional<std::wstring> location;
    std::vector<std::wstring> machine;  // Tried before the per-user runtime.
  } cases[] = {
      {"a version in the standard folder",
       L"121.0.2277.83",
       std::nullopt,
       {standard + L"\\121.0.2277.83" + client}},
      {"a version with its own location",
       L"121.0.2277.83",
       L"D:\\Runtimes\\EdgeWebView",
       {L"D:\\Runtimes\\EdgeWebView\\121.0.2277.83" + client,
        standard + L"\\121.0.2277.83" + client}},
      {"uninstalled: 0.0.0.0 left behind", L"0.0.0.0", std::nullopt, {}},
      {"an empty version", L"", L"D:\\Runtimes\\EdgeWebView", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegisterMachineWide(c.version, c.location);
    std::vector<std::wstring> want = c.machine;
    want.insert(want.end(), perUser_.begin(), perUser_.end());
    EXPECT_THAT(WebView2ClientCandidates(), ElementsAreArray(want));
    // Creating a key that exists just opens it, so a location written by one case would leak into
    // a later case that sets none.
    RemoveMachineRegistration();
  }
}

TEST_F(RuntimeRegistrationTest, PassesOverARegisteredRuntimeThatIsNotOnDisk) {
  RegisterMachineWide(L"121.0.2277.83", L"C:\\no-such-runtime");
  auto loaded = LoadWebView2Runtime();
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Looks the module up among those already loaded, by file name, and takes no reference to it.
  HMODULE standIn = GetModuleHandleW(L"EmbeddedBrowserWebView.dll");
  ASSERT_NE(standIn, nullptr);
  EXPECT_EQ(reinterpret_cast<void*>(*loaded),
            reinterpret_cast<void*>(
                GetProcAddress(standIn, "CreateWebViewEnvironmentWithOptionsInternal")));
}

}  // namespace
}  // namespace tq::win
