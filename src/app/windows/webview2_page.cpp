#include "webview2_page.h"

#include "bridge_protocol.h"
#include "constants.h"
#include "page_assets.h"
#include "webview2_page_assets.h"
#include "win32_text.h"

#include <shlwapi.h>

#include <array>

#ifndef TESSARO_DEV_TOOLS
#error "TESSARO_DEV_TOOLS must be set by the build"
#endif

namespace tessaro::webview2 {
namespace {

constexpr const wchar_t* WINDOW_CLASS = L"TessaroPageHost";
// The timers of the page's window: a delayed call of the page channel, and
// the next attempt at making the view after the runtime failed.
constexpr UINT_PTR DELAYED_CALL_TIMER = 1;
constexpr UINT_PTR RECOVERY_TIMER = 2;
// How often the runtime may fail in a row (no document loaded in between)
// before the window shows the note, and the pause before each new attempt,
// doubled each time: a browser process that dies at once is not restarted
// in a loop.
constexpr int RECOVERY_ATTEMPTS = 3;
constexpr UINT RECOVERY_PAUSE_MS = 1000;
// "Unresponsive" comes while a renderer is busy too: reload only when it
// is reported again for the same document.
constexpr int UNRESPONSIVE_REPORTS_BEFORE_RELOAD = 2;
// Developer tools and the browser's own keys (F12, reload, find) only in debug builds.
constexpr bool DEV_TOOLS = TESSARO_DEV_TOOLS;
// What the page's own context menu keeps: editing and selection. Everything
// else (save, print, view source, inspect, share, navigation) goes.
constexpr std::array<std::wstring_view, 8> KEPT_MENU_ITEMS = {L"cut",  L"copy",  L"paste",     L"pasteAndMatchStyle",
                                                              L"undo", L"redo",  L"selectAll", L"emoji"};

bool on_page(std::wstring_view uri) {
    return uri.size() > PAGE_ORIGIN.size() && uri.starts_with(PAGE_ORIGIN) && uri[PAGE_ORIGIN.size()] == L'/';
}

std::string bridge_script() {
    const auto bytes = embedded_file(BRIDGE_SCRIPT_KEY);
    return bytes ? std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()) : std::string();
}

void register_class(HINSTANCE instance, WNDPROC proc) {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = proc;
    window_class.hInstance = instance;
    window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    window_class.lpszClassName = WINDOW_CLASS;
    ::RegisterClassExW(&window_class);  // fails harmlessly when already registered
}

}

Page::Page(HWND parent, Post post)
    : m_post(std::move(post)), m_channel(*this, LOG_CAPACITY) {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    register_class(instance, &Page::window_proc);
    RECT area{};
    ::GetClientRect(parent, &area);
    m_window = ::CreateWindowExW(0, WINDOW_CLASS, L"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0,
                                 area.right - area.left, area.bottom - area.top, parent, nullptr, instance, this);
}

Page::~Page() {
    close();
    if (m_window != nullptr) {
        ::SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
        // The main window may already have destroyed it with itself.
        if (::IsWindow(m_window)) ::DestroyWindow(m_window);
    }
}

void Page::start(const Runtime& runtime, const std::filesystem::path& user_data_folder, CommandSurface& commands,
                 Failed failed) {
    m_commands = &commands;
    m_failed = std::move(failed);
    m_runtime = runtime;
    m_user_data_folder = user_data_folder;
    if (m_window == nullptr) {
        fail("the window for the page could not be made");
        return;
    }
    std::error_code ignored;
    std::filesystem::create_directories(user_data_folder, ignored);
    begin();
}

void Page::begin() {
    if (m_closed || !m_runtime) return;
    std::weak_ptr<Page*> alive = m_alive;
    const std::uint64_t serial = ++m_view_serial;
    auto created = m_runtime->create_environment(
        m_user_data_folder,
        EnvironmentCreated::make([alive, serial](HRESULT result, ICoreWebView2Environment* environment) {
            const auto page = alive.lock();
            if (!page || (*page)->m_closed || (*page)->m_view_serial != serial) return S_OK;
            Page& self = **page;
            if (FAILED(result) || environment == nullptr) {
                self.recover(hresult_text("the WebView2 Runtime did not start", result));
                return S_OK;
            }
            self.m_environment = environment;
            const HRESULT asked = environment->CreateCoreWebView2Controller(
                self.m_window,
                ControllerCreated::make([alive, serial](HRESULT done, ICoreWebView2Controller* controller) {
                    const auto still = alive.lock();
                    if (!still || (*still)->m_view_serial != serial) {
                        if (controller != nullptr) controller->Close();
                        return S_OK;
                    }
                    return (*still)->on_controller(done, controller);
                }).Get());
            if (FAILED(asked)) self.recover(hresult_text("the WebView2 Runtime could not make a view", asked));
            return S_OK;
        }));
    // Refused at once (no apartment, a damaged installation): trying again cannot help.
    if (!created) fail(created.error());
}

HRESULT Page::on_controller(HRESULT result, ICoreWebView2Controller* controller) {
    if (m_closed) {
        if (controller != nullptr) controller->Close();
        return S_OK;
    }
    if (FAILED(result) || controller == nullptr) {
        const std::string what = hresult_text("the WebView2 Runtime could not make a view", result);
        // The one failure the runtime documents as not worth another try.
        if (result == HRESULT_FROM_WIN32(ERROR_INVALID_STATE)) {
            fail(what);
        } else {
            recover(what);
        }
        return S_OK;
    }
    m_controller = controller;
    if (FAILED(m_controller->get_CoreWebView2(&m_view)) || !m_view) {
        recover("the WebView2 Runtime gave no view");
        return S_OK;
    }
    configure();
    fit();
    m_controller->put_IsVisible(m_visible ? TRUE : FALSE);
    if (m_visible && ::GetFocus() == m_window) focus();
    return S_OK;
}

void Page::configure() {
    ComPtr<ICoreWebView2Settings> settings;
    if (SUCCEEDED(m_view->get_Settings(&settings))) {
        settings->put_AreDevToolsEnabled(DEV_TOOLS);
        settings->put_IsZoomControlEnabled(FALSE);
        settings->put_IsStatusBarEnabled(FALSE);
        settings->put_AreHostObjectsAllowed(FALSE);
        settings->put_IsBuiltInErrorPageEnabled(FALSE);
        settings->put_IsWebMessageEnabled(TRUE);
        if (ComPtr<ICoreWebView2Settings3> keys; SUCCEEDED(settings.As(&keys))) {
            keys->put_AreBrowserAcceleratorKeysEnabled(DEV_TOOLS);
        }
        if (ComPtr<ICoreWebView2Settings4> fill; SUCCEEDED(settings.As(&fill))) {
            fill->put_IsPasswordAutosaveEnabled(FALSE);
            fill->put_IsGeneralAutofillEnabled(FALSE);
        }
        if (ComPtr<ICoreWebView2Settings5> pinch; SUCCEEDED(settings.As(&pinch))) pinch->put_IsPinchZoomEnabled(FALSE);
        if (ComPtr<ICoreWebView2Settings6> swipe; SUCCEEDED(settings.As(&swipe))) {
            swipe->put_IsSwipeNavigationEnabled(FALSE);
        }
    }
    // Files dropped on the window stay with the window, not the page.
    if (ComPtr<ICoreWebView2Controller4> drops; SUCCEEDED(m_controller.As(&drops))) drops->put_AllowExternalDrop(FALSE);

    std::weak_ptr<Page*> alive = m_alive;
    EventRegistrationToken token{};

    // Keys go to the view, not to our windows: the window's own shortcuts
    // are taken here, before the page sees them.
    m_controller->add_AcceleratorKeyPressed(
        AcceleratorKeyPressed::make([alive](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
            const auto page = alive.lock();
            if (!page || !(*page)->m_on_key) return S_OK;
            COREWEBVIEW2_KEY_EVENT_KIND kind{};
            UINT key = 0;
            INT key_lparam = 0;
            if (FAILED(args->get_KeyEventKind(&kind)) || kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN) return S_OK;
            if (FAILED(args->get_VirtualKey(&key)) || FAILED(args->get_KeyEventLParam(&key_lparam))) return S_OK;
            if ((*page)->m_on_key(key, static_cast<LPARAM>(key_lparam))) args->put_Handled(TRUE);
            return S_OK;
        }).Get(),
        &token);

    // The window shows the control page only; the page opens web addresses
    // through the open_url command.
    const auto keep_on_page =
        NavigationStarting::make([](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            CoString uri;
            args->get_Uri(uri.put());
            if (!on_page(uri.get())) args->put_Cancel(TRUE);
            return S_OK;
        });
    m_view->add_NavigationStarting(
        NavigationStarting::make([alive](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            CoString uri;
            args->get_Uri(uri.put());
            if (!on_page(uri.get())) {
                args->put_Cancel(TRUE);
                return S_OK;
            }
            // A new document: what waits was meant for the old one, and so
            // are answers to its calls still on their way.
            if (const auto page = alive.lock()) {
                Page& self = **page;
                ++self.m_document;
                self.m_unresponsive = 0;
                self.m_held.reset();
                self.m_channel.page_loading();
            }
            return S_OK;
        }).Get(),
        &token);
    m_view->add_FrameNavigationStarting(keep_on_page.Get(), &token);
    m_view->add_NewWindowRequested(
        NewWindowRequested::make([](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            args->put_Handled(TRUE);  // handled by opening nothing
            return S_OK;
        }).Get(),
        &token);
    m_view->add_NavigationCompleted(
        NavigationCompleted::make([alive](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
            // A page that never calls still gets its events once it has loaded.
            if (const auto page = alive.lock()) {
                BOOL loaded = FALSE;
                args->get_IsSuccess(&loaded);
                if (loaded) (*page)->m_failures = 0;  // the runtime works: later failures start a new count
                (*page)->m_channel.page_ready();
            }
            return S_OK;
        }).Get(),
        &token);

    const std::wstring filter = std::wstring(PAGE_ORIGIN) + L"/*";
    m_view->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    m_view->add_WebResourceRequested(
        WebResourceRequested::make([alive](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            if (const auto page = alive.lock()) (*page)->serve(args);
            return S_OK;
        }).Get(),
        &token);

    m_view->add_WebMessageReceived(
        WebMessageReceived::make([alive](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            const auto page = alive.lock();
            if (!page) return S_OK;
            CoString source;
            CoString message;
            args->get_Source(source.put());
            // Only the control page may call; anything not a string is no call.
            if (!on_page(source.get()) || FAILED(args->TryGetWebMessageAsString(message.put()))) return S_OK;
            // Handled after this handler has returned: a command may open
            // another program (ShellExecute pumps messages), and the runtime
            // does not expect to be re-entered from inside its event.
            // The answer belongs to the document that asks now.
            (*page)->m_post([alive, document = (*page)->m_document, text = win32::narrow(message.get())]() mutable {
                if (const auto target = alive.lock()) (*target)->on_message(document, std::move(text));
            });
            return S_OK;
        }).Get(),
        &token);

    if (ComPtr<ICoreWebView2_11> menus; SUCCEEDED(m_view.As(&menus))) {
        menus->add_ContextMenuRequested(
            ContextMenuRequested::make([](ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs* args) {
                ComPtr<ICoreWebView2ContextMenuItemCollection> items;
                if (FAILED(args->get_MenuItems(&items))) return S_OK;
                UINT32 count = 0;
                items->get_Count(&count);
                for (UINT32 i = count; i-- > 0;) {
                    ComPtr<ICoreWebView2ContextMenuItem> item;
                    CoString name;
                    if (FAILED(items->GetValueAtIndex(i, &item)) || FAILED(item->get_Name(name.put()))) continue;
                    bool kept = false;
                    for (const auto keep : KEPT_MENU_ITEMS) kept = kept || keep == name.get();
                    if (!kept) items->RemoveValueAtIndex(i);
                }
                return S_OK;
            }).Get(),
            &token);
    }

    m_view->add_ProcessFailed(
        ProcessFailed::make([alive](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
            const auto page = alive.lock();
            if (!page) return S_OK;
            COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
            args->get_ProcessFailedKind(&kind);
            Page& self = **page;
            if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
                // Everything of the runtime went with it: make it all again,
                // after this handler has returned.
                self.m_post([alive] {
                    if (const auto target = alive.lock()) (*target)->recover("the WebView2 Runtime stopped");
                });
            } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
                       (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE &&
                        ++self.m_unresponsive >= UNRESPONSIVE_REPORTS_BEFORE_RELOAD)) {
                // The page asks for the whole state again when it loads.
                if (self.m_view) self.m_view->Reload();
            }
            return S_OK;
        }).Get(),
        &token);

    // The page only once the bridge is registered: a document made before
    // the registration completes runs without it.
    const std::wstring script = win32::widen(bridge_script());
    const std::uint64_t serial = m_view_serial;
    const HRESULT adding = m_view->AddScriptToExecuteOnDocumentCreated(
        script.c_str(), ScriptAdded::make([alive, serial](HRESULT result, LPCWSTR) {
                            const auto page = alive.lock();
                            if (!page || (*page)->m_closed || (*page)->m_view_serial != serial || !(*page)->m_view) {
                                return S_OK;
                            }
                            Page& self = **page;
                            if (FAILED(result)) {
                                self.recover(hresult_text("the WebView2 Runtime did not take the page's script", result));
                            } else {
                                self.m_view->Navigate(std::wstring(PAGE_URL).c_str());
                            }
                            return S_OK;
                        }).Get());
    if (FAILED(adding)) recover(hresult_text("the WebView2 Runtime did not take the page's script", adding));
}

void Page::on_message(std::uint64_t document, std::string text) {
    if (m_closed || m_commands == nullptr) return;
    // The page's script runs and has subscribed (it listens before it calls).
    if (document == m_document) m_channel.page_ready();
    const DWORD ui_thread = ::GetCurrentThreadId();
    std::weak_ptr<Page*> alive = m_alive;
    // Async answers come from a worker thread: they touch nothing of the
    // page there, only the UI queue, and find the page (if it is still
    // there) on the UI thread.
    handle_numbered_page_call(*m_commands, text, [alive, ui_thread, document, post = m_post](std::string answer) {
        auto deliver = [alive, document, answer = std::move(answer)]() mutable {
            if (const auto target = alive.lock()) (*target)->answer(document, std::move(answer));
        };
        if (::GetCurrentThreadId() == ui_thread) {
            deliver();
        } else {
            post(std::move(deliver));
        }
    });
}

void Page::serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    CoString uri;
    if (FAILED(args->get_Request(&request)) || FAILED(request->get_Uri(uri.put()))) return;
    std::wstring_view path(uri.get());
    path.remove_prefix(std::min(path.size(), PAGE_ORIGIN.size()));
    path = path.substr(0, path.find_first_of(L"?#"));
    const std::string wanted = win32::narrow(path);

    const std::optional<std::string> key = page_asset_key(wanted);
    const auto bytes = key ? embedded_file(*key) : std::nullopt;
    std::string missing;
    std::span<const unsigned char> body;
    std::string_view content_type = "text/plain; charset=utf-8";
    if (bytes) {
        body = *bytes;
        content_type = page_content_type(*key);
    } else {
        missing = asset_not_found(wanted);
        body = std::span(reinterpret_cast<const unsigned char*>(missing.data()), missing.size());
    }
    const std::wstring headers = win32::widen("Content-Type: " + std::string(content_type) +
                                              "\r\nContent-Security-Policy: " + std::string(PAGE_CONTENT_SECURITY_POLICY) +
                                              "\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store");
    ComPtr<IStream> stream;
    stream.Attach(::SHCreateMemStream(body.data(), static_cast<UINT>(body.size())));
    ComPtr<ICoreWebView2WebResourceResponse> response;
    if (stream && SUCCEEDED(m_environment->CreateWebResourceResponse(stream.Get(), bytes ? 200 : 404,
                                                                     bytes ? L"OK" : L"Not Found", headers.c_str(),
                                                                     &response))) {
        args->put_Response(response.Get());
    }
}

void Page::answer(std::uint64_t document, std::string text) {
    // The page numbers its calls afresh in each document: an answer for an
    // earlier one could settle a new call of the same number.
    if (document != m_document) return;
    if (m_view && !m_closed) m_view->PostWebMessageAsJson(win32::widen(text).c_str());
}

void Page::release_view() {
    m_held.reset();
    if (m_controller) m_controller->Close();
    m_view.Reset();
    m_controller.Reset();
    m_environment.Reset();
}

void Page::recover(std::string what) {
    if (m_closed) return;
    ++m_view_serial;  // completions still on their way belong to the view that goes
    release_view();
    ++m_document;
    m_channel.page_loading();
    if (++m_failures > RECOVERY_ATTEMPTS) {
        fail(std::move(what) + " (after " + std::to_string(RECOVERY_ATTEMPTS) + " more tries)");
        return;
    }
    ::SetTimer(m_window, RECOVERY_TIMER, RECOVERY_PAUSE_MS << (m_failures - 1), nullptr);
}

void Page::fail(std::string what) {
    if (m_closed) return;
    m_channel.close();
    ++m_view_serial;
    release_view();
    if (m_window != nullptr) ::KillTimer(m_window, RECOVERY_TIMER);
    if (auto failed = std::exchange(m_failed, nullptr)) failed(std::move(what));
}

void Page::focus() {
    if (m_controller) m_controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

void Page::fit() {
    if (!m_controller) return;
    RECT area{};
    ::GetClientRect(m_window, &area);
    m_controller->put_Bounds(area);
}

void Page::set_visible(bool visible) {
    if (visible == m_visible) return;
    m_visible = visible;
    // A hidden page is sent nothing; shown, it gets what it missed at once.
    if (visible) {
        m_channel.page_shown();
    } else {
        m_channel.page_hidden();
    }
    if (!m_controller) return;
    ComPtr<ICoreWebView2_19> memory;
    m_view.As(&memory);
    ComPtr<ICoreWebView2_3> suspending;
    m_view.As(&suspending);
    if (!visible) {
        // Hidden means cheap: no drawing, memory given back, scripts paused.
        m_controller->put_IsVisible(FALSE);
        if (memory) memory->put_MemoryUsageTargetLevel(COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_LOW);
        if (suspending) suspending->TrySuspend(Suspended::make(nullptr).Get());
        return;
    }
    if (suspending) suspending->Resume();
    if (memory) memory->put_MemoryUsageTargetLevel(COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_NORMAL);
    m_controller->put_IsVisible(TRUE);
    focus();
    if (auto held = std::exchange(m_held, std::nullopt)) run_batch(held->first, std::move(held->second));
}

void Page::emit(std::string_view event, const Json& payload) {
    m_channel.emit(event, payload);
}

void Page::emit_log(const LogEntry& entry) {
    m_channel.emit_log(entry);
}

void Page::close() {
    if (m_closed) return;
    m_channel.close();
    m_closed = true;
    m_held.reset();
    if (m_window != nullptr) {
        ::KillTimer(m_window, DELAYED_CALL_TIMER);
        ::KillTimer(m_window, RECOVERY_TIMER);
    }
    m_delayed = nullptr;
    release_view();
}

void Page::post_to_ui(std::move_only_function<void()> fn) {
    m_post(std::move(fn));
}

void Page::post_to_ui_after(std::chrono::milliseconds delay, std::move_only_function<void()> fn) {
    // A window's timer can only be set by the window's own thread.
    std::weak_ptr<Page*> alive = m_alive;
    m_post([alive, delay, fn = std::move(fn)]() mutable {
        const auto page = alive.lock();
        if (!page || (*page)->m_closed || (*page)->m_window == nullptr) return;
        (*page)->m_delayed = std::move(fn);
        ::SetTimer((*page)->m_window, DELAYED_CALL_TIMER, static_cast<UINT>(delay.count()), nullptr);
    });
}

void Page::run_batch(std::uint64_t id, std::string batch) {
    if (!m_view || m_closed) {
        std::weak_ptr<Page*> alive = m_alive;
        m_post([alive, id] {
            if (const auto page = alive.lock()) (*page)->m_channel.batch_done(id);
        });
        return;
    }
    // Running script would wake a suspended view: a batch that was on its
    // way when the window was hidden waits for the window to show.
    if (!m_visible) {
        m_held.emplace(id, std::move(batch));
        return;
    }
    std::weak_ptr<Page*> alive = m_alive;
    const std::wstring script = win32::widen(batch_script(batch));
    const HRESULT started =
        m_view->ExecuteScript(script.c_str(), ScriptExecuted::make([alive, id](HRESULT, LPCWSTR) {
                                                  // Taken or lost with its page: either way the next may go.
                                                  if (const auto page = alive.lock()) (*page)->m_channel.batch_done(id);
                                                  return S_OK;
                                              }).Get());
    // Refused at once, the completion never comes: the batch is lost, the next may go.
    if (FAILED(started)) {
        m_post([alive, id] {
            if (const auto page = alive.lock()) (*page)->m_channel.batch_done(id);
        });
    }
}

LRESULT CALLBACK Page::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Page*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_SIZE && self != nullptr) self->fit();
    // The view's popups (menus, tooltips) are placed from where the window is.
    if (message == WM_MOVE && self != nullptr && self->m_controller) self->m_controller->NotifyParentWindowPositionChanged();
    // Shown or activated, the keyboard goes into the page.
    if (message == WM_SETFOCUS && self != nullptr) self->focus();
    if (message == WM_TIMER && wparam == RECOVERY_TIMER) {
        ::KillTimer(window, RECOVERY_TIMER);
        if (self != nullptr) self->begin();
        return 0;
    }
    if (message == WM_TIMER && wparam == DELAYED_CALL_TIMER) {
        ::KillTimer(window, DELAYED_CALL_TIMER);
        if (self != nullptr && !self->m_closed) {
            if (auto fn = std::exchange(self->m_delayed, nullptr)) fn();
        }
        return 0;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
}

}
