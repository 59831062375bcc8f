// The COM plumbing under the Windows window backend, written here because MinGW-w64
// has no WRL: an owning pointer, completion and event handlers made from functions,
// the strings that the runtime and the shell hand over, and waiting for the runtime's
// answer while the thread's messages are served. The WebView2 SDK's header comes in
// here, after windows.h as it must. Only the Windows backend's own files
// (*_windows.cpp) include this header.
//
//   Com<ICoreWebView2Settings> settings;
//   view->get_Settings(settings.put());
//   auto done = MakeHandler<ICoreWebView2ExecuteScriptCompletedHandler>(
//       IID_ICoreWebView2ExecuteScriptCompletedHandler, [](HRESULT, LPCWSTR) { return S_OK; });
//   view->ExecuteScript(L"1 + 1", done.get());
#pragma once

// clang-format off
#include "platform/internal/win_preamble.h"
#include <objbase.h>
#include <shlobj.h>
#include <WebView2.h>
// clang-format on

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "platform/internal/win_utf.h"

namespace tq::win {

/// Owns one reference of a COM object.
template <class T>
class Com {
 public:
  Com() = default;
  explicit Com(T* p) : p_(p) {}
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() { Reset(); }
  void Reset(T* p = nullptr) {
    if (p_) p_->Release();
    p_ = p;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  /// For a call that hands out a reference: releases the one held.
  T** put() {
    Reset();
    return &p_;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

/// `from`'s interface `iid`, or none when it lacks it (an older runtime).
template <class T>
Com<T> Query(IUnknown* from, const IID& iid) {
  T* out = nullptr;
  if (from) from->QueryInterface(iid, reinterpret_cast<void**>(&out));
  return Com<T>(out);
}

/// A completion or event handler: one COM object that forwards Invoke to a function.
/// The Invoke signature comes from the interface, so one template serves them all.
template <class Interface, class Signature = decltype(&Interface::Invoke)>
class Handler;

// COM interfaces have no virtual destructor: an object deletes itself in Release and
// is never deleted through one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

template <class Interface, class Base, class... Args>
class Handler<Interface, HRESULT (STDMETHODCALLTYPE Base::*)(Args...)> final : public Interface {
 public:
  using Fn = std::function<HRESULT(Args...)>;

  static Com<Interface> Make(const IID& iid, Fn fn) {
    return Com<Interface>(new Handler(iid, std::move(fn)));
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  Handler(const IID& iid, Fn fn) : iid_(iid), fn_(std::move(fn)) {}
  ~Handler() = default;

  const IID& iid_;
  Fn fn_;
  std::atomic<ULONG> refs_{1};
};
#pragma GCC diagnostic pop

/// A handler of interface `iid` that calls `fn`.
template <class Interface>
Com<Interface> MakeHandler(const IID& iid, typename Handler<Interface>::Fn fn) {
  return Handler<Interface>::Make(iid, std::move(fn));
}

/// One row of a table of events: an event of `Source`, named by its add_ method and
/// its handler interface's id, and the function that handles it.
///
///   const Event<ICoreWebView2> events[] = {
///       {&ICoreWebView2::add_NewWindowRequested, IID_ICoreWebView2NewWindowRequestedEventHandler,
///        [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) { ... }},
///   };
///   for (const auto& event : events) event.Subscribe(view.get());
template <class Source>
class Event {
 public:
  template <class H>
  using AddFn = HRESULT (STDMETHODCALLTYPE Source::*)(H*, EventRegistrationToken*);

  template <class H>
  Event(AddFn<H> add, const IID& iid, typename Handler<H>::Fn fn)
      : subscribe_([add, &iid, fn = std::move(fn)](Source* source) {
          EventRegistrationToken token;
          return (source->*add)(MakeHandler<H>(iid, fn).get(), &token);
        }) {}

  /// Adds the handler to `source`, which keeps it for as long as it lives.
  HRESULT Subscribe(Source* source) const { return subscribe_(source); }

 private:
  std::function<HRESULT(Source*)> subscribe_;
};

/// Takes a string that the runtime allocated with CoTaskMemAlloc.
inline std::string TakeString(LPWSTR text) {
  std::string out = text ? Narrow(text) : std::string();
  CoTaskMemFree(text);
  return out;
}

/// The path of the known folder `id` (FOLDERID_LocalAppData, ...); empty when it has none.
inline std::wstring KnownFolder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  std::wstring out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path))) out = path;
  CoTaskMemFree(path);
  return out;
}

inline std::string HresultText(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "%08lx", static_cast<unsigned long>(hr));
  return ErrorText(static_cast<DWORD>(hr)) + " (HRESULT 0x" + code + ")";
}

/// The runtime answers within a second or two; a runtime that never answers must not
/// leave a player with a blank window for ever.
inline constexpr auto kRuntimeAnswerLimit = std::chrono::seconds(60);

/// Serves the thread's messages until `done` holds (true), kRuntimeAnswerLimit passes
/// or the loop is asked to quit (false; the request is put back for the caller's own
/// loop).
inline bool PumpUntil(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kRuntimeAnswerLimit;
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left.count()), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(msg.wParam));
        return false;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  return true;
}

/// Starts a runtime call that answers through a completion handler with (HRESULT, T*)
/// and serves the thread's messages until the answer is in; `out` then holds what was
/// created. `what` names the call in the error. The answer lives in shared state: a
/// runtime that answers after we gave up finds it, not a dead stack frame.
template <class Completed, class T>
Result<void> AwaitCreated(const IID& iid, const std::function<HRESULT(Completed*)>& start,
                          Com<T>& out, const std::string& what) {
  struct Answer {
    HRESULT hr = E_PENDING;
    Com<T> object;
  };
  auto answer = std::make_shared<Answer>();
  auto done = MakeHandler<Completed>(iid, [answer](HRESULT hr, T* created) {
    answer->hr = hr;
    if (SUCCEEDED(hr) && created) {
      created->AddRef();
      answer->object.Reset(created);
    }
    return S_OK;
  });
  if (const HRESULT hr = start(done.get()); FAILED(hr)) return Fail(what + ": " + HresultText(hr));
  if (!PumpUntil([&] { return answer->hr != E_PENDING; }))
    return Fail(what + ": the runtime did not answer");
  if (FAILED(answer->hr) || !answer->object) return Fail(what + ": " + HresultText(answer->hr));
  out.Reset(answer->object.get());
  out->AddRef();
  return {};
}

}  // namespace tq::win
