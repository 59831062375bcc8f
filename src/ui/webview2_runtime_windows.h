// Finding the installed Microsoft Edge WebView2 runtime without Microsoft's loader
// DLL, so that the launcher needs system DLLs only. How the runtime is laid out and
// what its entry point takes: docs/webview2-runtime.md.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "ui/internal/webview2_com.h"

namespace tq::win {

/// The runtime's own function that creates an environment.
using CreateEnvironmentFn = HRESULT(STDMETHODCALLTYPE*)(
    bool checkRunningInstance, int runtimeType, PCWSTR userDataFolder, IUnknown* environmentOptions,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

/// The runtime type that CreateEnvironmentFn takes for an installed (Evergreen)
/// runtime.
constexpr int kInstalledRuntime = 0;

/// The client DLLs of the installed runtimes, per machine first, then per user, each
/// only when its registration names a version.
std::vector<std::wstring> WebView2ClientCandidates();

/// Loads the first candidate that exists and exports the entry point. The module
/// stays loaded for the life of the process.
Result<CreateEnvironmentFn> LoadWebView2Runtime();

}  // namespace tq::win
