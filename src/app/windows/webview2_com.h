#pragma once

// WebView2's C++ interfaces with what mingw-w64 lacks: uuid declarations for
// __uuidof (generated from the SDK's header at configure time), and COM
// handler objects written by hand, since WRL's implements.h is missing.

#include <webview2_uuids.h>
#include <wrl/client.h>

#include <atomic>
#include <functional>
#include <utility>

namespace tessaro::webview2 {

using Microsoft::WRL::ComPtr;

// A completion or event handler: one COM object whose Invoke calls `fn`.
// `Interface` is a WebView2 handler interface (one Invoke method).
template <class Interface, class... Args>
class Handler final : public Interface {
public:
    using Function = std::function<HRESULT(Args...)>;

    static ComPtr<Interface> make(Function fn) {
        ComPtr<Interface> handler;
        handler.Attach(new Handler(std::move(fn)));  // the one reference
        return handler;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (riid == __uuidof(IUnknown) || riid == __uuidof(Interface)) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
        // Nothing may unwind into the runtime's code.
        try {
            return m_fn ? m_fn(args...) : S_OK;
        } catch (...) {
            return E_FAIL;
        }
    }

private:
    explicit Handler(Function fn) : m_fn(std::move(fn)) {}
    ~Handler() = default;

    std::atomic<ULONG> m_refs{1};
    Function m_fn;
};

// The handler types used, spelled once.
using EnvironmentCreated =
    Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>;
using ControllerCreated =
    Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>;
using NavigationStarting =
    Handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>;
using NavigationCompleted =
    Handler<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*>;
using NewWindowRequested =
    Handler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>;
using WebResourceRequested =
    Handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*>;
using WebMessageReceived =
    Handler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>;
using ContextMenuRequested =
    Handler<ICoreWebView2ContextMenuRequestedEventHandler, ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs*>;
using ScriptAdded = Handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>;
using ScriptExecuted = Handler<ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>;
using Suspended = Handler<ICoreWebView2TrySuspendCompletedHandler, HRESULT, BOOL>;
using AcceleratorKeyPressed = Handler<ICoreWebView2AcceleratorKeyPressedEventHandler, ICoreWebView2Controller*,
                                      ICoreWebView2AcceleratorKeyPressedEventArgs*>;
using ProcessFailed =
    Handler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>;

// A string the runtime allocated, freed with CoTaskMemFree.
class CoString {
public:
    CoString() = default;
    ~CoString() { ::CoTaskMemFree(m_text); }
    CoString(const CoString&) = delete;
    CoString& operator=(const CoString&) = delete;
    LPWSTR* put() { return &m_text; }
    const wchar_t* get() const { return m_text != nullptr ? m_text : L""; }

private:
    LPWSTR m_text = nullptr;
};

}
