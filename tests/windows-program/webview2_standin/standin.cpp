// A stand-in for WebView2Loader.dll and the runtime behind it, for the wine
// suites only (WebView2 itself does not run under wine; this is never
// shipped). It implements the interfaces and calls the page host uses, from
// the SDK's own header, and keeps their documented contracts rather than
// recording calls:
//
// - environment creation fails with CO_E_NOTINITIALIZED unless the calling
//   thread is in a single-threaded apartment (RPC_E_CHANGED_MODE in a
//   multithreaded one);
// - completion handlers and events run later, from the calling thread's
//   message loop, never inside the call that caused them;
// - a document created before a document-created script's registration has
//   completed runs without that script (registration completes on a timer,
//   so a navigation asked for right after it wins the race);
// - TrySuspend fails with ERROR_INVALID_STATE while the controller is
//   visible; ExecuteScript can fail at once or complete later; web messages
//   carry their document's address as source.
//
// The "page" is driven from outside: the DLL connects to 127.0.0.1 at the
// port in TESSARO_STANDIN_PORT and exchanges JSON lines with the test. What
// the host does is reported as {"event": ...}; what the page does arrives as
// {"do": ...}. TESSARO_STANDIN_NO_RUNTIME=1 makes the version query fail;
// TESSARO_STANDIN_FAIL_CONTROLLERS=N fails the first N controller creations.
//
// Written against the C form of the SDK's interfaces (CINTERFACE): every
// method slot is filled with a stub that answers E_NOTIMPL (x64 has one
// calling convention, so one stub fits every signature), and the methods the
// host uses are filled in. Threads: everything on the host's UI thread but
// the control connection's reader, which only posts to it.
#define CINTERFACE
#define COBJMACROS
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <objbase.h>
#include <shlwapi.h>
#include <webview2_uuids.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <initializer_list>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Json = nlohmann::json;

// ---------------------------------------------------------------- text

std::string narrow(const wchar_t* text) {
    if (text == nullptr || *text == 0) return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(size) - 1);
    return out;
}

std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

LPWSTR co_string(const std::wstring& text) {
    auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (out != nullptr) std::copy(text.c_str(), text.c_str() + text.size() + 1, out);
    return out;
}

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// ---------------------------------------------------------------- the test's connection

class Control {
public:
    void connect() {
        std::lock_guard lock(m_mutex);
        if (m_tried) return;
        m_tried = true;
        const std::string port = env("TESSARO_STANDIN_PORT");
        if (port.empty()) return;
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
        m_socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<u_short>(std::atoi(port.c_str())));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::closesocket(m_socket);
            m_socket = INVALID_SOCKET;
        }
    }
    void send(const Json& record) {
        std::lock_guard lock(m_mutex);
        if (m_socket == INVALID_SOCKET) return;
        const std::string line = record.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
        ::send(m_socket, line.data(), static_cast<int>(line.size()), 0);
    }
    // The reader: each line the test sends goes to `deliver` (which posts it).
    void read(std::function<void(Json)> deliver) {
        SOCKET socket;
        {
            std::lock_guard lock(m_mutex);
            if (m_socket == INVALID_SOCKET || m_reading) return;
            m_reading = true;
            socket = m_socket;
        }
        std::thread([socket, deliver = std::move(deliver)] {
            std::string pending;
            char buffer[4096];
            for (;;) {
                const int got = ::recv(socket, buffer, sizeof buffer, 0);
                if (got <= 0) return;
                pending.append(buffer, static_cast<std::size_t>(got));
                for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                    Json command = Json::parse(pending.substr(0, end), nullptr, false);
                    pending.erase(0, end + 1);
                    if (command.is_object()) deliver(std::move(command));
                }
            }
        }).detach();
    }

private:
    std::mutex m_mutex;
    bool m_tried = false;
    bool m_reading = false;
    SOCKET m_socket = INVALID_SOCKET;
};

Control& control() {
    static Control instance;
    return instance;
}

void report(Json record) {
    control().send(record);
}

// ---------------------------------------------------------------- the UI thread's queue

constexpr UINT RUN_MESSAGE = WM_APP + 7;
HWND g_pump = nullptr;
std::map<UINT_PTR, std::function<void()>> g_timers;
UINT_PTR g_next_timer = 100;

LRESULT CALLBACK pump_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == RUN_MESSAGE) {
        std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(lparam));
        (*fn)();
        return 0;
    }
    if (message == WM_TIMER) {
        ::KillTimer(window, wparam);
        const auto found = g_timers.find(wparam);
        if (found != g_timers.end()) {
            auto fn = std::move(found->second);
            g_timers.erase(found);
            fn();
        }
        return 0;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
}

// Runs `fn` from the UI thread's message loop, after the current call has returned.
void later(std::function<void()> fn) {
    ::PostMessageW(g_pump, RUN_MESSAGE, 0, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(fn))));
}

// Likewise, after `ms` (a timer: after everything already posted).
void later_ms(UINT ms, std::function<void()> fn) {
    const UINT_PTR id = g_next_timer++;
    g_timers.emplace(id, std::move(fn));
    ::SetTimer(g_pump, id, ms, nullptr);
}

void make_pump() {
    if (g_pump != nullptr) return;
    WNDCLASSW pump_class{};
    pump_class.lpfnWndProc = &pump_proc;
    pump_class.hInstance = ::GetModuleHandleW(nullptr);
    pump_class.lpszClassName = L"TessaroStandInPump";
    ::RegisterClassW(&pump_class);
    g_pump = ::CreateWindowExW(0, pump_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               pump_class.hInstance, nullptr);
}

// ---------------------------------------------------------------- COM objects

HRESULT STDMETHODCALLTYPE not_implemented(void*) {
    return E_NOTIMPL;
}

struct Object {
    const void* vtbl;
    std::atomic<ULONG> refs{1};
    std::vector<IID> iids;
    void (*destroy)(Object*) = nullptr;
};

HRESULT STDMETHODCALLTYPE query_interface(void* self, REFIID riid, void** out) {
    auto* object = static_cast<Object*>(self);
    if (out == nullptr) return E_POINTER;
    bool known = IsEqualIID(riid, IID_IUnknown);
    for (const IID& iid : object->iids) known = known || IsEqualIID(riid, iid);
    if (!known) {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ++object->refs;
    *out = self;
    return S_OK;
}
ULONG STDMETHODCALLTYPE add_ref(void* self) {
    return ++static_cast<Object*>(self)->refs;
}
ULONG STDMETHODCALLTYPE release(void* self) {
    auto* object = static_cast<Object*>(self);
    const ULONG left = --object->refs;
    if (left == 0) object->destroy(object);
    return left;
}

// A vtable of type V: every slot E_NOTIMPL, IUnknown's three filled.
template <class V>
V base_vtbl() {
    V vtbl;
    auto** slots = reinterpret_cast<void**>(&vtbl);
    for (std::size_t i = 0; i < sizeof(V) / sizeof(void*); ++i) slots[i] = reinterpret_cast<void*>(&not_implemented);
    slots[0] = reinterpret_cast<void*>(&query_interface);
    slots[1] = reinterpret_cast<void*>(&add_ref);
    slots[2] = reinterpret_cast<void*>(&release);
    return vtbl;
}

template <class T>
T* make(const void* vtbl, std::vector<IID> iids) {
    auto* object = new T;
    object->vtbl = vtbl;
    object->iids = std::move(iids);
    object->destroy = [](Object* o) { delete static_cast<T*>(o); };
    return object;
}

template <class T, class I>
T* self_of(I* pointer) {
    return static_cast<T*>(reinterpret_cast<Object*>(pointer));
}

template <class I>
void add(I* pointer) {
    pointer->lpVtbl->AddRef(pointer);
}
template <class I>
void drop(I* pointer) {
    if (pointer != nullptr) pointer->lpVtbl->Release(pointer);
}

// Registered event handlers of one kind.
template <class H>
struct Handlers {
    std::vector<std::pair<INT64, H*>> list;
    HRESULT add(H* handler, EventRegistrationToken* token) {
        static INT64 next = 1;
        if (handler == nullptr || token == nullptr) return E_INVALIDARG;
        ::add(handler);
        token->value = next++;
        list.emplace_back(token->value, handler);
        return S_OK;
    }
    HRESULT remove(EventRegistrationToken token) {
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (it->first == token.value) {
                drop(it->second);
                list.erase(it);
                break;
            }
        }
        return S_OK;
    }
    template <class S, class A>
    void fire(S* sender, A* args) {
        // A handler may remove handlers: call a copy, each held meanwhile.
        auto copy = list;
        for (auto& entry : copy) ::add(entry.second);
        for (auto& entry : copy) {
            entry.second->lpVtbl->Invoke(entry.second, sender, args);
            drop(entry.second);
        }
    }
    void clear() {
        for (auto& entry : list) drop(entry.second);
        list.clear();
    }
};

// ---------------------------------------------------------------- event arguments

struct NavigationStartingArgs : Object {
    std::wstring uri;
    BOOL cancel = FALSE;
    BOOL user = FALSE;
};
struct NavigationCompletedArgs : Object {};
struct NewWindowArgs : Object {
    std::wstring uri;
    BOOL handled = FALSE;
    bool has_window = false;
};
struct Request : Object {
    std::wstring uri;
};
struct Response : Object {
    int status = 0;
    std::wstring reason;
    std::wstring headers;
    std::string body;
};
struct ResourceArgs : Object {
    Request* request = nullptr;
    Response* response = nullptr;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
};
struct MessageArgs : Object {
    std::wstring source;
    std::wstring text;
};
struct ProcessFailedArgs : Object {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
};
struct AcceleratorArgs : Object {
    COREWEBVIEW2_KEY_EVENT_KIND kind{};
    UINT key = 0;
    INT lparam = 0;
    BOOL handled = FALSE;
};

const ICoreWebView2NavigationStartingEventArgsVtbl* navigation_starting_vtbl() {
    static const auto vtbl = [] {
        auto v = base_vtbl<ICoreWebView2NavigationStartingEventArgsVtbl>();
        v.get_Uri = [](ICoreWebView2NavigationStartingEventArgs* t, LPWSTR* uri) -> HRESULT {
            *uri = co_string(self_of<NavigationStartingArgs>(t)->uri);
            return S_OK;
        };
        v.get_IsUserInitiated = [](ICoreWebView2NavigationStartingEventArgs* t, BOOL* user) -> HRESULT {
            *user = self_of<NavigationStartingArgs>(t)->user;
            return S_OK;
        };
        v.get_IsRedirected = [](ICoreWebView2NavigationStartingEventArgs*, BOOL* value) -> HRESULT {
            *value = FALSE;
            return S_OK;
        };
        v.get_Cancel = [](ICoreWebView2NavigationStartingEventArgs* t, BOOL* cancel) -> HRESULT {
            *cancel = self_of<NavigationStartingArgs>(t)->cancel;
            return S_OK;
        };
        v.put_Cancel = [](ICoreWebView2NavigationStartingEventArgs* t, BOOL cancel) -> HRESULT {
            self_of<NavigationStartingArgs>(t)->cancel = cancel;
            return S_OK;
        };
        return v;
    }();
    return &vtbl;
}

const ICoreWebView2NavigationCompletedEventArgsVtbl* navigation_completed_vtbl() {
    static const auto vtbl = [] {
        auto v = base_vtbl<ICoreWebView2NavigationCompletedEventArgsVtbl>();
        v.get_IsSuccess = [](ICoreWebView2NavigationCompletedEventArgs*, BOOL* value) -> HRESULT {
            *value = TRUE;
            return S_OK;
        };
        v.get_WebErrorStatus = [](ICoreWebView2NavigationCompletedEventArgs*, COREWEBVIEW2_WEB_ERROR_STATUS* value) -> HRESULT {
            *value = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
            return S_OK;
        };
        return v;
    }();
    return &vtbl;
}

const ICoreWebView2NewWindowRequestedEventArgsVtbl* new_window_vtbl() {
    static const auto vtbl = [] {
        auto v = base_vtbl<ICoreWebView2NewWindowRequestedEventArgsVtbl>();
        v.get_Uri = [](ICoreWebView2NewWindowRequestedEventArgs* t, LPWSTR* uri) -> HRESULT {
            *uri = co_string(self_of<NewWindowArgs>(t)->uri);
            return S_OK;
        };
        v.put_Handled = [](ICoreWebView2NewWindowRequestedEventArgs* t, BOOL handled) -> HRESULT {
            self_of<NewWindowArgs>(t)->handled = handled;
            return S_OK;
        };
        v.get_Handled = [](ICoreWebView2NewWindowRequestedEventArgs* t, BOOL* handled) -> HRESULT {
            *handled = self_of<NewWindowArgs>(t)->handled;
            return S_OK;
        };
        v.put_NewWindow = [](ICoreWebView2NewWindowRequestedEventArgs* t, ICoreWebView2* window) -> HRESULT {
            self_of<NewWindowArgs>(t)->has_window = window != nullptr;
            return S_OK;
        };
        v.get_IsUserInitiated = [](ICoreWebView2NewWindowRequestedEventArgs*, BOOL* value) -> HRESULT {
            *value = TRUE;
            return S_OK;
        };
        return v;
    }();
    return &vtbl;
}

const ICoreWebView2WebResourceRequestVtbl* request_vtbl() {
    static const auto vtbl = [] {
        auto v = base_vtbl<ICoreWebView2WebResourceRequestVtbl>();
        v.get_Uri = [](ICoreWebView2WebResourceRequest* t, LPWSTR* uri) -> HRESULT {
            *uri = co_string(self_of<Request>(t)->uri);
            return S_OK;
        };
        v.get_Method = [](ICoreWebView2WebResourceRequest*, LPWSTR* method) -> HRESULT {
            *method = co_string(L"GET");
            return S_OK;
        };
        return v;
    }();
    return &vtbl;
}

const ICoreWebView2WebResourceResponseVtbl* response_vtbl() {
    static const auto vtbl = [] {
        auto v = base_vtbl<ICoreWebView2WebResourceResponseVtbl>();
        v.get_StatusCode = [](ICoreWebView2WebResourceResponse* t, int* status) -> HRESULT {
            *status = self_of<Response>(t)->status;
            return S_OK;
        };
        v.get_ReasonPhrase = [](ICoreWebView2WebResourceResponse* t, LPWSTR* reason) -> HRESULT {
            *reason = co_string(self_of<Response>(t)->reason);
            return S_OK;
        };
        return v;
    }();
    return &vtbl;
}

const ICoreWebView2WebResourceRequestedEventArgsVtbl* resource_args_vtbl() {
    static const auto vtbl = [] {
        auto v = base_vtbl<ICoreWebView2WebResourceRequestedEventArgsVtbl>();
        v.get_Request = [](ICoreWebView2WebResourceRequestedEventArgs* t, ICoreWebView2WebResourceRequest** out) -> HRESULT {
            auto* request = self_of<ResourceArgs>(t)->request;
            add(reinterpret_cast<ICoreWebView2WebResourceRequest*>(request));
            *out = reinterpret_cast<ICoreWebView2WebResourceRequest*>(request);
            return S_OK;
        };
        v.put_Response = [](ICoreWebView2WebResourceRequestedEventArgs* t, ICoreWebView2WebResourceResponse* response) -> HRESULT {
            auto* args = self_of<ResourceArgs>(t);
            if (response != nullptr) add(response);
            drop(reinterpret_cast<ICoreWebView2WebResourceResponse*>(args->response));
            args->response = response != nullptr ? self_of<Response>(response) : nullptr;
            return S_OK;
        };
        v.get_ResourceContext = [](ICoreWebView2WebResourceRequestedEventArgs* t, COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) -> HRESULT {
            *out = self_of<ResourceArgs>(t)->context;
            return S_OK;
        };
        return v;
    }();
    return &vtbl;
}

const ICoreWebView2WebMessageReceivedEventArgsVtbl* message_args_vtbl() {
    static const auto vtbl = [] {
        auto v = base_vtbl<ICoreWebView2WebMessageReceivedEventArgsVtbl>();
        v.get_Source = [](ICoreWebView2WebMessageReceivedEventArgs* t, LPWSTR* out) -> HRESULT {
            *out = co_string(self_of<MessageArgs>(t)->source);
            return S_OK;
        };
        v.get_WebMessageAsJson = [](ICoreWebView2WebMessageReceivedEventArgs* t, LPWSTR* out) -> HRESULT {
            *out = co_string(widen(Json(narrow(self_of<MessageArgs>(t)->text.c_str())).dump()));
            return S_OK;
        };
        v.TryGetWebMessageAsString = [](ICoreWebView2WebMessageReceivedEventArgs* t, LPWSTR* out) -> HRESULT {
            *out = co_string(self_of<MessageArgs>(t)->text);
            return S_OK;
        };
        return v;
    }();
    return &vtbl;
}

const ICoreWebView2ProcessFailedEventArgsVtbl* process_failed_vtbl() {
    static const auto vtbl = [] {
        auto v = base_vtbl<ICoreWebView2ProcessFailedEventArgsVtbl>();
        v.get_ProcessFailedKind = [](ICoreWebView2ProcessFailedEventArgs* t, COREWEBVIEW2_PROCESS_FAILED_KIND* out) -> HRESULT {
            *out = self_of<ProcessFailedArgs>(t)->kind;
            return S_OK;
        };
        return v;
    }();
    return &vtbl;
}

const ICoreWebView2AcceleratorKeyPressedEventArgsVtbl* accelerator_args_vtbl() {
    static const auto vtbl = [] {
        auto v = base_vtbl<ICoreWebView2AcceleratorKeyPressedEventArgsVtbl>();
        v.get_KeyEventKind = [](ICoreWebView2AcceleratorKeyPressedEventArgs* t, COREWEBVIEW2_KEY_EVENT_KIND* out) -> HRESULT {
            *out = self_of<AcceleratorArgs>(t)->kind;
            return S_OK;
        };
        v.get_VirtualKey = [](ICoreWebView2AcceleratorKeyPressedEventArgs* t, UINT* out) -> HRESULT {
            *out = self_of<AcceleratorArgs>(t)->key;
            return S_OK;
        };
        v.get_KeyEventLParam = [](ICoreWebView2AcceleratorKeyPressedEventArgs* t, INT* out) -> HRESULT {
            *out = self_of<AcceleratorArgs>(t)->lparam;
            return S_OK;
        };
        v.get_PhysicalKeyStatus = [](ICoreWebView2AcceleratorKeyPressedEventArgs* t, COREWEBVIEW2_PHYSICAL_KEY_STATUS* out) -> HRESULT {
            const auto bits = static_cast<UINT32>(self_of<AcceleratorArgs>(t)->lparam);
            const auto bit = [bits](int at) { return static_cast<BOOL>((bits >> at) & 1); };
            *out = COREWEBVIEW2_PHYSICAL_KEY_STATUS{bits & 0xFFFF, (bits >> 16) & 0xFF, bit(24), bit(29), bit(30), bit(31)};
            return S_OK;
        };
        v.get_Handled = [](ICoreWebView2AcceleratorKeyPressedEventArgs* t, BOOL* out) -> HRESULT {
            *out = self_of<AcceleratorArgs>(t)->handled;
            return S_OK;
        };
        v.put_Handled = [](ICoreWebView2AcceleratorKeyPressedEventArgs* t, BOOL handled) -> HRESULT {
            self_of<AcceleratorArgs>(t)->handled = handled;
            return S_OK;
        };
        return v;
    }();
    return &vtbl;
}

// ---------------------------------------------------------------- environment, controller, view

struct Environment;
struct Controller;

struct Settings : Object {
    std::map<std::string, bool> values;
};

struct Script {
    std::wstring text;
    bool registered = false;
};

struct View : Object {
    Environment* environment = nullptr;  // held
    Controller* controller = nullptr;    // not held: the controller holds the view
    Settings* settings = nullptr;
    Handlers<ICoreWebView2NavigationStartingEventHandler> navigation_starting;
    Handlers<ICoreWebView2NavigationStartingEventHandler> frame_navigation_starting;
    Handlers<ICoreWebView2NavigationCompletedEventHandler> navigation_completed;
    Handlers<ICoreWebView2NewWindowRequestedEventHandler> new_window;
    Handlers<ICoreWebView2WebResourceRequestedEventHandler> resource_requested;
    Handlers<ICoreWebView2WebMessageReceivedEventHandler> message_received;
    Handlers<ICoreWebView2ProcessFailedEventHandler> process_failed;
    std::vector<std::wstring> filters;
    std::vector<std::shared_ptr<Script>> scripts;
    std::wstring document_uri;
    std::int64_t document = 0;
    bool bridge = false;
    bool suspended = false;
    int memory_level = 0;
    bool closed = false;
    bool gone = false;  // its browser process exited
    int fail_scripts = 0;
    bool hold_scripts = false;
    std::vector<std::function<void()>> held_scripts;
};

struct Controller : Object {
    View* view = nullptr;  // held
    BOOL visible = TRUE;
    RECT bounds{};
    HWND parent = nullptr;
    bool closed = false;
    Handlers<ICoreWebView2AcceleratorKeyPressedEventHandler> accelerator_key_pressed;
};

struct Environment : Object {
    std::int64_t number = 0;
};

std::int64_t g_documents = 0;
std::int64_t g_environments = 0;
int g_failing_controllers = -1;  // read from the environment variable on first use
View* g_view = nullptr;          // the current view: the one the test's page acts in
int g_in_message_event = 0;      // inside WebMessageReceived's handlers

ICoreWebView2* as_view(View* view) {
    return reinterpret_cast<ICoreWebView2*>(view);
}

bool wildcard(const std::wstring& pattern, const std::wstring& text) {
    // '*' matches any run of characters; enough for the host's filters.
    std::size_t p = 0, t = 0, star = std::wstring::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == L'*') {
            star = p++;
            mark = t;
        } else if (star != std::wstring::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == L'*') ++p;
    return p == pattern.size();
}

Json resource(View* view, const std::wstring& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
    bool filtered = false;
    for (const auto& filter : view->filters) filtered = filtered || wildcard(filter, uri);
    Json out = {{"event", "resource"}, {"uri", narrow(uri.c_str())}, {"document", view->document}};
    if (!filtered) {
        out["status"] = 0;  // the network: nothing answers for this host here
        return out;
    }
    auto* args = make<ResourceArgs>(resource_args_vtbl(), {__uuidof(ICoreWebView2WebResourceRequestedEventArgs)});
    args->destroy = [](Object* o) {
        auto* a = static_cast<ResourceArgs*>(o);
        drop(reinterpret_cast<ICoreWebView2WebResourceRequest*>(a->request));
        drop(reinterpret_cast<ICoreWebView2WebResourceResponse*>(a->response));
        delete a;
    };
    args->context = context;
    args->request = make<Request>(request_vtbl(), {__uuidof(ICoreWebView2WebResourceRequest)});
    args->request->uri = uri;
    view->resource_requested.fire(as_view(view), reinterpret_cast<ICoreWebView2WebResourceRequestedEventArgs*>(args));
    if (args->response != nullptr) {
        out["status"] = args->response->status;
        out["reason"] = narrow(args->response->reason.c_str());
        out["headers"] = narrow(args->response->headers.c_str());
        out["body"] = args->response->body;
    } else {
        out["status"] = 0;
    }
    drop(reinterpret_cast<ICoreWebView2WebResourceRequestedEventArgs*>(args));
    return out;
}

// A navigation of the main document: asked, then (unless cancelled) a new
// document with the scripts registered by now, its resource, then completed.
void navigate(View* view, const std::wstring& uri, bool user) {
    auto* args = make<NavigationStartingArgs>(navigation_starting_vtbl(), {__uuidof(ICoreWebView2NavigationStartingEventArgs)});
    args->uri = uri;
    args->user = user ? TRUE : FALSE;
    view->navigation_starting.fire(as_view(view), reinterpret_cast<ICoreWebView2NavigationStartingEventArgs*>(args));
    const bool cancelled = args->cancel != FALSE;
    drop(reinterpret_cast<ICoreWebView2NavigationStartingEventArgs*>(args));
    report({{"event", "navigation"}, {"uri", narrow(uri.c_str())}, {"cancelled", cancelled}, {"user", user}});
    if (cancelled || view->closed || view->gone) return;
    view->document = ++g_documents;
    view->document_uri = uri;
    view->bridge = false;
    for (const auto& script : view->scripts) view->bridge = view->bridge || script->registered;
    report({{"event", "document"}, {"document", view->document}, {"uri", narrow(uri.c_str())}, {"bridge", view->bridge}});
    report(resource(view, uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT));
    later([view, document = view->document] {
        if (view->closed || view->document != document) return;
        auto* done = make<NavigationCompletedArgs>(navigation_completed_vtbl(), {__uuidof(ICoreWebView2NavigationCompletedEventArgs)});
        view->navigation_completed.fire(as_view(view), reinterpret_cast<ICoreWebView2NavigationCompletedEventArgs*>(done));
        drop(reinterpret_cast<ICoreWebView2NavigationCompletedEventArgs*>(done));
    });
}

void destroy_view(View* view) {
    if (g_view == view) g_view = nullptr;
    for (auto* handlers : {&view->navigation_starting, &view->frame_navigation_starting}) handlers->clear();
    view->navigation_completed.clear();
    view->new_window.clear();
    view->resource_requested.clear();
    view->message_received.clear();
    view->process_failed.clear();
    drop(reinterpret_cast<ICoreWebView2Settings*>(view->settings));
    drop(reinterpret_cast<ICoreWebView2Environment*>(view->environment));
}

// Calls that act on a view after it was closed or lost its browser process.
constexpr HRESULT GONE = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

const ICoreWebView2SettingsVtbl* settings_vtbl() {
    static const auto vtbl = [] {
        auto v = base_vtbl<ICoreWebView2SettingsVtbl>();
#define TESSARO_SETTING(name)                                                 \
    v.put_##name = [](ICoreWebView2Settings* t, BOOL value) -> HRESULT {     \
        self_of<Settings>(t)->values[#name] = value != FALSE;                 \
        return S_OK;                                                          \
    };
        TESSARO_SETTING(IsScriptEnabled)
        TESSARO_SETTING(IsWebMessageEnabled)
        TESSARO_SETTING(AreDefaultScriptDialogsEnabled)
        TESSARO_SETTING(IsStatusBarEnabled)
        TESSARO_SETTING(AreDevToolsEnabled)
        TESSARO_SETTING(AreDefaultContextMenusEnabled)
        TESSARO_SETTING(AreHostObjectsAllowed)
        TESSARO_SETTING(IsZoomControlEnabled)
        TESSARO_SETTING(IsBuiltInErrorPageEnabled)
#undef TESSARO_SETTING
        return v;
    }();
    return &vtbl;
}

const ICoreWebView2_19Vtbl* view_vtbl() {
    static const auto vtbl = [] {
        auto v = base_vtbl<ICoreWebView2_19Vtbl>();
        v.get_Settings = [](ICoreWebView2_19* t, ICoreWebView2Settings** out) -> HRESULT {
            auto* view = self_of<View>(t);
            add(reinterpret_cast<ICoreWebView2Settings*>(view->settings));
            *out = reinterpret_cast<ICoreWebView2Settings*>(view->settings);
            return S_OK;
        };
        v.Navigate = [](ICoreWebView2_19* t, LPCWSTR uri) -> HRESULT {
            auto* view = self_of<View>(t);
            if (view->closed || view->gone) return GONE;
            report({{"event", "navigate"}, {"uri", narrow(uri)}});
            std::wstring target = uri;
            add(t);
            later([view, target] {
                navigate(view, target, false);
                drop(reinterpret_cast<ICoreWebView2*>(view));
            });
            return S_OK;
        };
        v.Reload = [](ICoreWebView2_19* t) -> HRESULT {
            auto* view = self_of<View>(t);
            if (view->closed || view->gone) return GONE;
            report({{"event", "reload"}, {"document", view->document}});
            later([view] {
                if (!view->document_uri.empty()) navigate(view, view->document_uri, false);
            });
            return S_OK;
        };
        v.add_NavigationStarting = [](ICoreWebView2_19* t, ICoreWebView2NavigationStartingEventHandler* h, EventRegistrationToken* token) -> HRESULT {
            return self_of<View>(t)->navigation_starting.add(h, token);
        };
        v.remove_NavigationStarting = [](ICoreWebView2_19* t, EventRegistrationToken token) -> HRESULT {
            return self_of<View>(t)->navigation_starting.remove(token);
        };
        v.add_FrameNavigationStarting = [](ICoreWebView2_19* t, ICoreWebView2NavigationStartingEventHandler* h, EventRegistrationToken* token) -> HRESULT {
            return self_of<View>(t)->frame_navigation_starting.add(h, token);
        };
        v.add_NavigationCompleted = [](ICoreWebView2_19* t, ICoreWebView2NavigationCompletedEventHandler* h, EventRegistrationToken* token) -> HRESULT {
            return self_of<View>(t)->navigation_completed.add(h, token);
        };
        v.add_NewWindowRequested = [](ICoreWebView2_19* t, ICoreWebView2NewWindowRequestedEventHandler* h, EventRegistrationToken* token) -> HRESULT {
            return self_of<View>(t)->new_window.add(h, token);
        };
        v.add_WebResourceRequested = [](ICoreWebView2_19* t, ICoreWebView2WebResourceRequestedEventHandler* h, EventRegistrationToken* token) -> HRESULT {
            return self_of<View>(t)->resource_requested.add(h, token);
        };
        v.AddWebResourceRequestedFilter = [](ICoreWebView2_19* t, LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) -> HRESULT {
            self_of<View>(t)->filters.emplace_back(uri);
            return S_OK;
        };
        v.add_WebMessageReceived = [](ICoreWebView2_19* t, ICoreWebView2WebMessageReceivedEventHandler* h, EventRegistrationToken* token) -> HRESULT {
            return self_of<View>(t)->message_received.add(h, token);
        };
        v.add_ProcessFailed = [](ICoreWebView2_19* t, ICoreWebView2ProcessFailedEventHandler* h, EventRegistrationToken* token) -> HRESULT {
            return self_of<View>(t)->process_failed.add(h, token);
        };
        v.AddScriptToExecuteOnDocumentCreated = [](ICoreWebView2_19* t, LPCWSTR text, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) -> HRESULT {
            auto* view = self_of<View>(t);
            if (view->closed || view->gone) return GONE;
            auto script = std::make_shared<Script>();
            script->text = text;
            view->scripts.push_back(script);
            if (done != nullptr) add(done);
            // The browser process takes a while: a document made meanwhile runs without it.
            later_ms(50, [script, done] {
                script->registered = true;
                report({{"event", "script-registered"}});
                if (done != nullptr) {
                    done->lpVtbl->Invoke(done, S_OK, L"script-1");
                    drop(done);
                }
            });
            return S_OK;
        };
        v.ExecuteScript = [](ICoreWebView2_19* t, LPCWSTR text, ICoreWebView2ExecuteScriptCompletedHandler* done) -> HRESULT {
            auto* view = self_of<View>(t);
            if (view->closed || view->gone) return GONE;
            if (view->fail_scripts > 0) {
                --view->fail_scripts;
                report({{"event", "script-refused"}, {"document", view->document}});
                return E_FAIL;
            }
            // Script wakes a suspended view.
            const bool was_suspended = view->suspended;
            view->suspended = false;
            report({{"event", "script"}, {"document", view->document}, {"text", narrow(text)}, {"bridge", view->bridge},
                    {"suspended", was_suspended}, {"ms", static_cast<std::uint64_t>(::GetTickCount64())}});
            if (done != nullptr) add(done);
            auto complete = [done] {
                if (done == nullptr) return;
                done->lpVtbl->Invoke(done, S_OK, L"null");
                drop(done);
            };
            if (view->hold_scripts) {
                view->held_scripts.push_back(std::move(complete));
            } else {
                later(std::move(complete));
            }
            return S_OK;
        };
        v.PostWebMessageAsJson = [](ICoreWebView2_19* t, LPCWSTR json) -> HRESULT {
            auto* view = self_of<View>(t);
            if (view->closed || view->gone) return GONE;
            report({{"event", "message"}, {"document", view->document}, {"json", narrow(json)},
                    {"duringEvent", g_in_message_event > 0}});
            return S_OK;
        };
        v.TrySuspend = [](ICoreWebView2_19* t, ICoreWebView2TrySuspendCompletedHandler* done) -> HRESULT {
            auto* view = self_of<View>(t);
            if (view->closed || view->gone) return GONE;
            if (view->controller == nullptr || view->controller->visible) {
                report({{"event", "suspend-refused"}});
                return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
            }
            if (done != nullptr) add(done);
            add(t);
            later([view, done] {
                const bool hidden = view->controller != nullptr && !view->controller->visible;
                view->suspended = hidden;
                report({{"event", "suspended"}, {"ok", hidden}});
                if (done != nullptr) {
                    done->lpVtbl->Invoke(done, S_OK, hidden ? TRUE : FALSE);
                    drop(done);
                }
                drop(reinterpret_cast<ICoreWebView2*>(view));
            });
            return S_OK;
        };
        v.Resume = [](ICoreWebView2_19* t) -> HRESULT {
            auto* view = self_of<View>(t);
            if (view->closed || view->gone) return GONE;
            view->suspended = false;
            report({{"event", "resumed"}});
            return S_OK;
        };
        v.get_IsSuspended = [](ICoreWebView2_19* t, BOOL* out) -> HRESULT {
            *out = self_of<View>(t)->suspended ? TRUE : FALSE;
            return S_OK;
        };
        v.put_MemoryUsageTargetLevel = [](ICoreWebView2_19* t, COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL level) -> HRESULT {
            auto* view = self_of<View>(t);
            if (view->closed || view->gone) return GONE;
            view->memory_level = static_cast<int>(level);
            report({{"event", "memory"}, {"low", level == COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_LOW}});
            return S_OK;
        };
        v.get_MemoryUsageTargetLevel = [](ICoreWebView2_19* t, COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL* out) -> HRESULT {
            *out = static_cast<COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL>(self_of<View>(t)->memory_level);
            return S_OK;
        };
        return v;
    }();
    return &vtbl;
}

const ICoreWebView2ControllerVtbl* controller_vtbl() {
    static const auto vtbl = [] {
        auto v = base_vtbl<ICoreWebView2ControllerVtbl>();
        v.get_IsVisible = [](ICoreWebView2Controller* t, BOOL* out) -> HRESULT {
            *out = self_of<Controller>(t)->visible;
            return S_OK;
        };
        v.put_IsVisible = [](ICoreWebView2Controller* t, BOOL visible) -> HRESULT {
            auto* controller = self_of<Controller>(t);
            if (controller->closed) return GONE;
            controller->visible = visible;
            // Made visible, a suspended view resumes by itself.
            if (visible && controller->view->suspended) controller->view->suspended = false;
            report({{"event", "visible"}, {"visible", visible != FALSE}});
            return S_OK;
        };
        v.add_AcceleratorKeyPressed = [](ICoreWebView2Controller* t, ICoreWebView2AcceleratorKeyPressedEventHandler* h, EventRegistrationToken* token) -> HRESULT {
            return self_of<Controller>(t)->accelerator_key_pressed.add(h, token);
        };
        v.remove_AcceleratorKeyPressed = [](ICoreWebView2Controller* t, EventRegistrationToken token) -> HRESULT {
            return self_of<Controller>(t)->accelerator_key_pressed.remove(token);
        };
        v.get_Bounds = [](ICoreWebView2Controller* t, RECT* out) -> HRESULT {
            *out = self_of<Controller>(t)->bounds;
            return S_OK;
        };
        v.put_Bounds = [](ICoreWebView2Controller* t, RECT bounds) -> HRESULT {
            auto* controller = self_of<Controller>(t);
            if (controller->closed) return GONE;
            controller->bounds = bounds;
            return S_OK;
        };
        v.MoveFocus = [](ICoreWebView2Controller* t, COREWEBVIEW2_MOVE_FOCUS_REASON reason) -> HRESULT {
            auto* controller = self_of<Controller>(t);
            if (controller->closed) return GONE;
            report({{"event", "focus"}, {"programmatic", reason == COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC}});
            return S_OK;
        };
        v.NotifyParentWindowPositionChanged = [](ICoreWebView2Controller* t) -> HRESULT {
            if (self_of<Controller>(t)->closed) return GONE;
            report({{"event", "parent-moved"}});
            return S_OK;
        };
        v.Close = [](ICoreWebView2Controller* t) -> HRESULT {
            auto* controller = self_of<Controller>(t);
            if (controller->closed) return S_OK;
            controller->closed = true;
            controller->view->closed = true;
            if (g_view == controller->view) g_view = nullptr;
            report({{"event", "closed"}});
            return S_OK;
        };
        v.get_CoreWebView2 = [](ICoreWebView2Controller* t, ICoreWebView2** out) -> HRESULT {
            auto* controller = self_of<Controller>(t);
            if (controller->closed) {
                *out = nullptr;
                return GONE;
            }
            add(as_view(controller->view));
            *out = as_view(controller->view);
            return S_OK;
        };
        return v;
    }();
    return &vtbl;
}

Controller* make_controller(Environment* environment) {
    auto* view = make<View>(view_vtbl(), {__uuidof(ICoreWebView2),    __uuidof(ICoreWebView2_2),  __uuidof(ICoreWebView2_3),
                                          __uuidof(ICoreWebView2_4),  __uuidof(ICoreWebView2_5),  __uuidof(ICoreWebView2_6),
                                          __uuidof(ICoreWebView2_7),  __uuidof(ICoreWebView2_8),  __uuidof(ICoreWebView2_9),
                                          __uuidof(ICoreWebView2_10), __uuidof(ICoreWebView2_11), __uuidof(ICoreWebView2_12),
                                          __uuidof(ICoreWebView2_13), __uuidof(ICoreWebView2_14), __uuidof(ICoreWebView2_15),
                                          __uuidof(ICoreWebView2_16), __uuidof(ICoreWebView2_17), __uuidof(ICoreWebView2_18),
                                          __uuidof(ICoreWebView2_19)});
    view->destroy = [](Object* o) {
        auto* v = static_cast<View*>(o);
        destroy_view(v);
        delete v;
    };
    add(reinterpret_cast<ICoreWebView2Environment*>(environment));
    view->environment = environment;
    view->settings = make<Settings>(settings_vtbl(), {__uuidof(ICoreWebView2Settings)});
    auto* controller = make<Controller>(controller_vtbl(), {__uuidof(ICoreWebView2Controller)});
    controller->destroy = [](Object* o) {
        auto* c = static_cast<Controller*>(o);
        c->accelerator_key_pressed.clear();
        c->view->controller = nullptr;
        drop(as_view(c->view));
        delete c;
    };
    controller->view = view;
    view->controller = controller;
    return controller;
}

const ICoreWebView2EnvironmentVtbl* environment_vtbl() {
    static const auto vtbl = [] {
        auto v = base_vtbl<ICoreWebView2EnvironmentVtbl>();
        v.CreateCoreWebView2Controller = [](ICoreWebView2Environment* t, HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) -> HRESULT {
            if (done == nullptr) return E_INVALIDARG;
            if (!::IsWindow(parent)) return HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE);
            auto* environment = self_of<Environment>(t);
            if (g_failing_controllers < 0) g_failing_controllers = std::atoi(env("TESSARO_STANDIN_FAIL_CONTROLLERS").c_str());
            add(done);
            add(t);
            later([environment, done, parent] {
                auto* sender = reinterpret_cast<ICoreWebView2Environment*>(environment);
                if (g_failing_controllers > 0) {
                    --g_failing_controllers;
                    report({{"event", "controller-failed"}, {"environment", environment->number}});
                    done->lpVtbl->Invoke(done, E_UNEXPECTED, nullptr);
                } else {
                    Controller* controller = make_controller(environment);
                    controller->parent = parent;
                    g_view = controller->view;
                    report({{"event", "controller"}, {"environment", environment->number}});
                    done->lpVtbl->Invoke(done, S_OK, reinterpret_cast<ICoreWebView2Controller*>(controller));
                    drop(reinterpret_cast<ICoreWebView2Controller*>(controller));
                }
                drop(done);
                drop(sender);
            });
            return S_OK;
        };
        v.CreateWebResourceResponse = [](ICoreWebView2Environment*, IStream* content, int status, LPCWSTR reason, LPCWSTR headers, ICoreWebView2WebResourceResponse** out) -> HRESULT {
            if (out == nullptr) return E_POINTER;
            auto* response = make<Response>(response_vtbl(), {__uuidof(ICoreWebView2WebResourceResponse)});
            response->status = status;
            response->reason = reason != nullptr ? reason : L"";
            response->headers = headers != nullptr ? headers : L"";
            if (content != nullptr) {
                char buffer[8192];
                ULONG got = 0;
                LARGE_INTEGER start{};
                content->lpVtbl->Seek(content, start, STREAM_SEEK_SET, nullptr);
                while (SUCCEEDED(content->lpVtbl->Read(content, buffer, sizeof buffer, &got)) && got > 0) {
                    response->body.append(buffer, got);
                }
            }
            *out = reinterpret_cast<ICoreWebView2WebResourceResponse*>(response);
            return S_OK;
        };
        v.get_BrowserVersionString = [](ICoreWebView2Environment*, LPWSTR* out) -> HRESULT {
            *out = co_string(L"120.0.0.0");
            return S_OK;
        };
        return v;
    }();
    return &vtbl;
}

// ---------------------------------------------------------------- the page, driven by the test

void page_message(View* view, const std::string& text) {
    if (!view->bridge) {
        // Without the bridge script the page has no way to post.
        report({{"event", "post-refused"}, {"document", view->document}, {"text", text}});
        return;
    }
    auto* args = make<MessageArgs>(message_args_vtbl(), {__uuidof(ICoreWebView2WebMessageReceivedEventArgs)});
    args->source = view->document_uri;
    args->text = widen(text);
    ++g_in_message_event;
    view->message_received.fire(as_view(view), reinterpret_cast<ICoreWebView2WebMessageReceivedEventArgs*>(args));
    --g_in_message_event;
    drop(reinterpret_cast<ICoreWebView2WebMessageReceivedEventArgs*>(args));
}

void act(const Json& command) {
    const std::string what = command.value("do", "");
    View* view = g_view;
    if (what == "hello") {
        report({{"event", "hello"}, {"view", view != nullptr}});
        return;
    }
    if (view == nullptr || view->closed) {
        report({{"event", "no-view"}, {"do", what}});
        return;
    }
    add(as_view(view));
    const std::wstring target = widen(command.value("uri", ""));
    if (what == "post") {
        page_message(view, command.value("text", ""));
    } else if (what == "request") {
        report(resource(view, view->document_uri.substr(0, view->document_uri.find(L'/', 8)) + widen(command.value("path", "/")),
                        COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH));
    } else if (what == "navigate") {
        navigate(view, target, true);
    } else if (what == "reload") {
        navigate(view, view->document_uri, true);
    } else if (what == "frame") {
        auto* args = make<NavigationStartingArgs>(navigation_starting_vtbl(), {__uuidof(ICoreWebView2NavigationStartingEventArgs)});
        args->uri = target;
        args->user = TRUE;
        view->frame_navigation_starting.fire(as_view(view), reinterpret_cast<ICoreWebView2NavigationStartingEventArgs*>(args));
        report({{"event", "frame"}, {"uri", narrow(target.c_str())}, {"cancelled", args->cancel != FALSE}});
        drop(reinterpret_cast<ICoreWebView2NavigationStartingEventArgs*>(args));
    } else if (what == "new-window") {
        auto* args = make<NewWindowArgs>(new_window_vtbl(), {__uuidof(ICoreWebView2NewWindowRequestedEventArgs)});
        args->uri = target;
        view->new_window.fire(as_view(view), reinterpret_cast<ICoreWebView2NewWindowRequestedEventArgs*>(args));
        // Not handled and no window given: the runtime would open a browser window of its own.
        report({{"event", "new-window"}, {"uri", narrow(target.c_str())}, {"opened", args->handled == FALSE && !args->has_window}});
        drop(reinterpret_cast<ICoreWebView2NewWindowRequestedEventArgs*>(args));
    } else if (what == "process-failed") {
        const std::string kind = command.value("kind", "");
        auto* args = make<ProcessFailedArgs>(process_failed_vtbl(), {__uuidof(ICoreWebView2ProcessFailedEventArgs)});
        args->kind = kind == "browser"        ? COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED
                     : kind == "unresponsive" ? COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE
                                              : COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
        // A browser process that is gone takes the view with it: what the host calls now fails.
        if (kind == "browser") view->gone = true;
        view->process_failed.fire(as_view(view), reinterpret_cast<ICoreWebView2ProcessFailedEventArgs*>(args));
        drop(reinterpret_cast<ICoreWebView2ProcessFailedEventArgs*>(args));
        report({{"event", "process-failed-fired"}, {"kind", kind}});
    } else if (what == "scripts") {
        view->fail_scripts = command.value("fail", 0);
        view->hold_scripts = command.value("hold", false);
        if (!view->hold_scripts) {
            for (auto& complete : std::exchange(view->held_scripts, {})) later(std::move(complete));
        }
        report({{"event", "scripts-set"}});
    } else if (what == "close-window" || what == "move-window") {
        // What the user does to the window the view sits in: its close box, or a drag.
        const HWND root = view->controller != nullptr ? ::GetAncestor(view->controller->parent, GA_ROOT) : nullptr;
        if (what == "close-window") {
            ::PostMessageW(root, WM_CLOSE, 0, 0);
        } else {
            RECT frame{};
            ::GetWindowRect(root, &frame);
            ::SetWindowPos(root, nullptr, frame.left + 40, frame.top + 30, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        }
        report({{"event", what}});
    } else if (what == "key") {
        // A key pressed in the view, raised as the runtime raises it: on the
        // UI thread from its message loop, a key-down with the virtual key
        // and the key message's lparam, while the thread's keyboard state
        // shows the modifiers held (the host reads them with GetKeyState).
        const std::string name = command.value("key", "");
        const bool ctrl = command.value("ctrl", false);
        const bool shift = command.value("shift", false);
        const bool alt = command.value("alt", false);
        const bool repeat = command.value("repeat", false);
        const UINT key = name.size() == 1 ? static_cast<UINT>(std::toupper(static_cast<unsigned char>(name[0]))) : 0;
        BYTE before[256] = {};
        ::GetKeyboardState(before);
        BYTE held[256];
        std::copy(std::begin(before), std::end(before), std::begin(held));
        const auto hold = [&held](std::initializer_list<int> keys, bool down) {
            for (const int k : keys) held[k] = down ? 0x80 : 0;
        };
        hold({VK_CONTROL, VK_LCONTROL}, ctrl);
        hold({VK_SHIFT, VK_LSHIFT}, shift);
        hold({VK_MENU, VK_LMENU}, alt);
        held[key] = 0x80;
        ::SetKeyboardState(held);
        auto* args = make<AcceleratorArgs>(accelerator_args_vtbl(), {__uuidof(ICoreWebView2AcceleratorKeyPressedEventArgs)});
        args->kind = alt ? COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN : COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN;
        args->key = key;
        const UINT scan = ::MapVirtualKeyW(key, MAPVK_VK_TO_VSC);
        args->lparam = static_cast<INT>(1u | (scan << 16) | (alt ? 1u << 29 : 0u) | (repeat ? 1u << 30 : 0u));
        Controller* controller = view->controller;
        if (controller != nullptr && !controller->closed) {
            controller->accelerator_key_pressed.fire(reinterpret_cast<ICoreWebView2Controller*>(controller),
                                                     reinterpret_cast<ICoreWebView2AcceleratorKeyPressedEventArgs*>(args));
        }
        ::SetKeyboardState(before);
        // Not handled, the key would go on to the page.
        report({{"event", "key"}, {"key", name}, {"handled", args->handled != FALSE}});
        drop(reinterpret_cast<ICoreWebView2AcceleratorKeyPressedEventArgs*>(args));
    } else if (what == "state") {
        Json settings = Json::object();
        for (const auto& [name, value] : view->settings->values) settings[name] = value;
        report({{"event", "state"},
                {"document", view->document},
                {"bridge", view->bridge},
                {"visible", view->controller != nullptr && view->controller->visible != FALSE},
                {"suspended", view->suspended},
                {"memoryLow", view->memory_level == COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_LOW},
                {"settings", settings}});
    }
    drop(as_view(view));
}

bool single_threaded_apartment() {
    APTTYPE type{};
    APTTYPEQUALIFIER qualifier{};
    const HRESULT known = ::CoGetApartmentType(&type, &qualifier);
    if (FAILED(known)) return false;
    return type == APTTYPE_STA || type == APTTYPE_MAINSTA;
}

HRESULT apartment_error() {
    APTTYPE type{};
    APTTYPEQUALIFIER qualifier{};
    return FAILED(::CoGetApartmentType(&type, &qualifier)) ? CO_E_NOTINITIALIZED : RPC_E_CHANGED_MODE;
}

}

extern "C" HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
    control().connect();
    const bool missing = env("TESSARO_STANDIN_NO_RUNTIME") == "1";
    report({{"event", "version-query"}, {"installed", !missing}});
    if (version == nullptr) return E_POINTER;
    if (missing) {
        *version = nullptr;
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    *version = co_string(L"120.0.0.0");
    return S_OK;
}

extern "C" HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
    control().connect();
    if (done == nullptr) return E_POINTER;
    if (!single_threaded_apartment()) {
        const HRESULT refused = apartment_error();
        report({{"event", "environment-refused"}, {"hresult", static_cast<unsigned long>(refused)}});
        return refused;
    }
    make_pump();
    control().read([](Json command) { later([command = std::move(command)] { act(command); }); });
    auto* environment = make<Environment>(environment_vtbl(), {__uuidof(ICoreWebView2Environment)});
    environment->number = ++g_environments;
    report({{"event", "environment"},
            {"number", environment->number},
            {"userDataFolder", narrow(user_data_folder)},
            {"thread", static_cast<unsigned long>(::GetCurrentThreadId())}});
    add(done);
    later([environment, done] {
        done->lpVtbl->Invoke(done, S_OK, reinterpret_cast<ICoreWebView2Environment*>(environment));
        drop(done);
        drop(reinterpret_cast<ICoreWebView2Environment*>(environment));
    });
    return S_OK;
}
