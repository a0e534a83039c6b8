#pragma once

#include "command_surface.h"
#include "gtk_ui_queue.h"
#include "page_channel.h"
#include "platform/event_sink.h"

#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace tessaro {

// WebKit's half of the page bridge: it hears the page's calls and runs event
// batches in the page. What a call means, what an answer looks like and how
// events queue is portable (bridge_protocol, PageChannel). The page side is
// the injected script bridge.js.
//
// Threads: everything touching WebKit runs on the main thread. emit() may be
// called from any thread and never waits; async command answers arrive on
// worker threads. Both reach the main thread through the one GtkUiQueue.
class WebKitBridge final : public EventSink, private PageHost {
public:
    explicit WebKitBridge(GtkUiQueue& ui);
    ~WebKitBridge() override;

    // The content manager carrying the bridge script and the message handler;
    // build the page view on it. Main thread.
    WebKitUserContentManager* content_manager() const { return m_content; }

    // Connects the page to the commands. Main thread, before the page loads.
    void attach(WebKitWebView* view, CommandSurface& commands);
    // The view is about to be destroyed: nothing more goes to it, and events
    // are dropped until the next view attaches and loads. Main thread.
    void detach();

    // Whether the window, and so the page, can be seen: a hidden page is sent
    // nothing until it is shown. Main thread.
    void set_shown(bool shown);

    void emit(std::string_view event, const Json& payload) override;
    void emit_log(const LogEntry& entry) override;

    // Main thread, at the final exit: drops what waits and takes no further events.
    void close();

private:
    void post_to_ui(std::move_only_function<void()> fn) override;
    void post_to_ui_after(std::chrono::milliseconds delay, std::move_only_function<void()> fn) override;
    void run_batch(std::uint64_t id, std::string batch) override;

    static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    void handle_call(JSCValue* message, WebKitScriptMessageReply* reply);
    static void on_batch_done(GObject* view, GAsyncResult* result, gpointer token);

    GtkUiQueue& m_ui;
    PageChannel m_channel;
    WebKitUserContentManager* m_content = nullptr;
    WebKitWebView* m_view = nullptr;
    CommandSurface* m_commands = nullptr;
    std::thread::id m_main_thread;
    // Lets a completion that arrives after the bridge is gone see that.
    std::shared_ptr<WebKitBridge*> m_alive = std::make_shared<WebKitBridge*>(this);
};

}
