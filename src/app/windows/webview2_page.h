#pragma once

#include "command_surface.h"
#include "page_channel.h"
#include "platform/event_sink.h"
#include "webview2_com.h"
#include "webview2_runtime.h"

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessaro::webview2 {

// The page's address: a virtual host whose every request the program answers
// from the files compiled into it, so nothing of it comes from disk or the
// network.
inline constexpr std::wstring_view PAGE_ORIGIN = L"https://tessaro.invalid";
inline constexpr std::wstring_view PAGE_URL = L"https://tessaro.invalid/index.html";

// The control page in WebView2: a child window that holds the web view,
// serves the page with its policy, keeps it on the page, carries its calls to
// the commands and its events through the portable PageChannel. When hidden,
// the view is suspended and held to low memory use; events wait (bounded, as
// the channel keeps them) until it is shown again.
//
// The runtime may lose its browser process or fail to make a view: the page
// then makes the environment and the view again, a few times with a pause in
// between, and only then gives up with the note.
//
// Threads: everything here on the UI thread, except emit()/emit_log(), which
// any thread may call and which never wait. Async command answers come from
// worker threads and go through `post`.
class Page final : public EventSink, private PageHost {
public:
    using Post = std::function<void(std::move_only_function<void()>)>;
    // The page could not be made: what is missing, for the window's message.
    using Failed = std::function<void(std::string what)>;
    // A key pressed in the view, before the page sees it: the virtual key
    // and its key message's lparam. True when the program took the key.
    using KeyHandler = std::function<bool(UINT virtual_key, LPARAM key_lparam)>;

    Page(HWND parent, Post post);
    ~Page() override;
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    // The child window that holds the view; the main window sizes it.
    HWND window() const { return m_window; }

    // Creates the environment (its data inside `user_data_folder`) and the
    // view, whose calls go to `commands`. `failed` runs at most once, now or
    // later, on the UI thread, once the runtime has failed for good.
    void start(const Runtime& runtime, const std::filesystem::path& user_data_folder, CommandSurface& commands,
               Failed failed);

    void set_visible(bool visible);
    // The keys that belong to the window rather than to the page.
    void set_key_handler(KeyHandler on_key) { m_on_key = std::move(on_key); }

    void emit(std::string_view event, const Json& payload) override;
    void emit_log(const LogEntry& entry) override;

    // At the final exit: no more events, and the view goes.
    void close();

private:
    void post_to_ui(std::move_only_function<void()> fn) override;
    void post_to_ui_after(std::chrono::milliseconds delay, std::move_only_function<void()> fn) override;
    void run_batch(std::uint64_t id, std::string batch) override;

    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    void begin();
    HRESULT on_controller(HRESULT result, ICoreWebView2Controller* controller);
    void configure();
    void fit();
    void focus();
    void recover(std::string what);
    void fail(std::string what);
    void release_view();
    void on_message(std::uint64_t document, std::string text);
    void answer(std::uint64_t document, std::string text);
    void serve(ICoreWebView2WebResourceRequestedEventArgs* args);

    HWND m_window = nullptr;
    Post m_post;
    CommandSurface* m_commands = nullptr;
    PageChannel m_channel;
    Failed m_failed;
    KeyHandler m_on_key;
    std::optional<Runtime> m_runtime;
    std::filesystem::path m_user_data_folder;
    int m_failures = 0;             // runtime failures since a document last loaded
    std::uint64_t m_document = 0;   // the control page's documents, counted: answers go to the one that asked
    std::uint64_t m_view_serial = 0;  // the views made: a completion for an old one is ignored
    int m_unresponsive = 0;         // "unresponsive" reports for this document
    bool m_visible = true;
    bool m_closed = false;
    std::optional<std::pair<std::uint64_t, std::string>> m_held;  // a batch that waits for the window to show
    std::move_only_function<void()> m_delayed;                     // runs when the window's timer fires

    ComPtr<ICoreWebView2Environment> m_environment;
    ComPtr<ICoreWebView2Controller> m_controller;
    ComPtr<ICoreWebView2> m_view;

    // Lets a completion that arrives after the page is gone see that.
    std::shared_ptr<Page*> m_alive = std::make_shared<Page*>(this);
};

}
