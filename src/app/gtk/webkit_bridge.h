#pragma once

#include "command_surface.h"
#include "gtk_ui_queue.h"
#include "platform/event_sink.h"

#include <webkit2/webkit2.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessaro {

// Calls from the page to the commands and events from the program to the
// page. The page side is the injected script (bridge.js): invoke() posts
// {name, args} as a JSON string and gets {ok, value} back; events arrive in
// batches through window.__tessaroEmitBatch.
//
// Threads: everything touching WebKit runs on the main thread. emit() may be
// called from any thread; async command answers arrive on worker threads. Both
// are handed to the main thread through the one GtkUiQueue.
class WebKitBridge final : public EventSink {
public:
    explicit WebKitBridge(GtkUiQueue& ui);
    ~WebKitBridge() override;

    // The content manager carrying the bridge script and the message handler;
    // build the page view on it. Main thread.
    WebKitUserContentManager* content_manager() const { return m_content; }

    // Connects the page to the commands. Main thread, before the page loads.
    void attach(WebKitWebView* view, CommandSurface& commands);

    // A server flooding its output is slowed to the page's pace: a thread
    // other than the main thread that brings a log line while the backlog is
    // full waits until the page has taken half of it. Never for long: a page
    // that stops taking events lets the backlog grow instead of stalling the
    // server's output.
    void emit(std::string_view event, const Json& payload) override;

    // Main thread, at the final exit: drops what waits, frees any waiting
    // thread and takes no further events.
    void close();

private:
    static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    void handle_call(JSCValue* message, WebKitScriptMessageReply* reply);
    void flush_events();
    // Both with m_events_mutex held.
    std::deque<std::string> take_all_locked();
    void release_waiters_locked();
    static void on_batch_done(GObject* view, GAsyncResult* result, gpointer token);

    GtkUiQueue& m_ui;
    WebKitUserContentManager* m_content = nullptr;
    WebKitWebView* m_view = nullptr;
    CommandSurface* m_commands = nullptr;
    std::thread::id m_main_thread;

    std::mutex m_events_mutex;
    std::deque<std::string> m_pending;  // ["name", payload] pairs, encoded
    std::size_t m_pending_bytes = 0;
    std::condition_variable m_drained;
    bool m_page_stalled = false;  // the page let a wait run out; nobody waits until it catches up
    bool m_closed = false;
    bool m_flush_posted = false;
    bool m_page_ready = false;  // main thread only
    // One batch at a time is on its way to the page, and a batch is small
    // enough for the page to run between two frames; what arrives meanwhile
    // waits for the next. Main thread only.
    bool m_batch_in_flight = false;
    // The largest backlog since memory was last handed back to the system.
    std::size_t m_backlog_peak_bytes = 0;
    // Lets a completion that arrives after the bridge is gone see that.
    std::shared_ptr<WebKitBridge*> m_alive = std::make_shared<WebKitBridge*>(this);
};

}
