/*
 * Finds an installed WebView2 runtime through the registry and loads its client DLL directly.
 * WebView2ClientCandidates turns the machine-wide and per-user registrations into possible DLL
 * paths, without checking that they exist. LoadWebView2Runtime tries them in that order and
 * returns the entry point of the first that loads and exports it.
 */
#include "ui/webview2_runtime_windows.h"

namespace tq::win {
namespace {

constexpr const wchar_t* kClientKey =
    L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

std::wstring ReadString(HKEY root, const wchar_t* value, DWORD flags) {
  wchar_t buffer[1024];
  DWORD size = sizeof(buffer);
  if (RegGetValueW(root, kClientKey, value, RRF_RT_REG_SZ | flags, nullptr, buffer, &size) !=
      ERROR_SUCCESS)
    return {};
  // RegGetValueW guarantees the terminating null. A value too long for the buffer fails above and
  // reads as empty, like a missing one.
  return buffer;
}

struct Registration {
  HKEY root;
  DWORD flags;  // The machine-wide registration lives in the 32-bit view.
  REFKNOWNFOLDERID base;
};

}  // namespace

std::vector<std::wstring> WebView2ClientCandidates() {
  const Registration registrations[] = {
      {HKEY_LOCAL_MACHINE, RRF_SUBKEY_WOW6432KEY, FOLDERID_ProgramFilesX86},
      {HKEY_CURRENT_USER, 0, FOLDERID_LocalAppData},
  };
  std::vector<std::wstring> candidates;
  for (const Registration& r : registrations) {
    const std::wstring version = ReadString(r.root, L"pv", r.flags);
    if (version.empty() || version == L"0.0.0.0") continue;
    std::vector<std::wstring> folders;
    if (std::wstring location = ReadString(r.root, L"location", r.flags); !location.empty())
      folders.push_back(std::move(location));
    if (std::wstring base = KnownFolder(r.base); !base.empty())
      folders.push_back(base + L"\\Microsoft\\EdgeWebView\\Application");
    for (const std::wstring& folder : folders)
      candidates.push_back(folder + L"\\" + version +
                           L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
  }
  return candidates;
}

Result<CreateEnvironmentFn> LoadWebView2Runtime() {
  const std::vector<std::wstring> candidates = WebView2ClientCandidates();
  if (candidates.empty()) return Fail("no Microsoft Edge WebView2 runtime is installed");
  std::string tried;
  for (const std::wstring& dll : candidates) {
    if (GetFileAttributesW(dll.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    // The flag makes Windows look for the DLL's own dependencies in its folder, which needs an
    // absolute path.
    HMODULE module = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) {
      tried = "loading " + Narrow(dll) + ": " + ErrorText(GetLastError());
      continue;
    }
    auto* entry = reinterpret_cast<CreateEnvironmentFn>(reinterpret_cast<void*>(
        GetProcAddress(module, "CreateWebViewEnvironmentWithOptionsInternal")));
    // The module stays loaded on success, because the returned pointer leads into it.
    if (entry) return entry;
    tried = Narrow(dll) + " lacks CreateWebViewEnvironmentWithOptionsInternal";
    FreeLibrary(module);
  }
  // `tried` is empty only if every candidate was absent; otherwise it holds the last failure.
  if (tried.empty()) return Fail("the registered Microsoft Edge WebView2 runtime is not on disk");
  return Fail(tried);
}

}  // namespace tq::win
