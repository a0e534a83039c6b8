#include "webkit_bridge.h"

#include "webkit_page.h"

#include <gio/gio.h>
#include <malloc.h>

namespace tessaro {
namespace {

constexpr const char* HANDLER_NAME = "tessaro";
constexpr const char* SCRIPT_RESOURCE = "/com/vormant/tessaro/bridge/bridge.js";

// A batch the page handles in a few milliseconds, so clicks and frames get
// their turn between batches even while the server floods its output.
constexpr std::size_t BATCH_MAX_EVENTS = 1000;
constexpr std::size_t BATCH_MAX_BYTES = 256 * 1024;
// A backlog this large slows the server's log down to the page's pace.
constexpr std::size_t BACKLOG_LIMIT_BYTES = 4 * 1024 * 1024;
constexpr auto BACKLOG_WAIT_LIMIT = std::chrono::seconds(2);
// After a backlog this large has drained, freed memory goes back to the system.
constexpr std::size_t TRIM_AFTER_BACKLOG_BYTES = 8 * 1024 * 1024;

// Invalid UTF-8 from the server's output must not throw on its way out.
std::string encode(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void answer(WebKitScriptMessageReply* reply, JSCContext* context, const CommandOutcome& outcome) {
    Json body = Json::object();
    body["ok"] = outcome.ok;
    body["value"] = outcome.value;
    JSCValue* value = jsc_value_new_from_json(context, encode(body).c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

}

WebKitBridge::WebKitBridge(GtkUiQueue& ui) : m_ui(ui), m_main_thread(std::this_thread::get_id()) {
    m_content = webkit_user_content_manager_new();
    GBytes* source = g_resources_lookup_data(SCRIPT_RESOURCE, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (source != nullptr) {
        const std::string text(static_cast<const char*>(g_bytes_get_data(source, nullptr)), g_bytes_get_size(source));
        g_bytes_unref(source);
        // Only into our own page, and in the page's world so its script sees it.
        const char* allow[] = {"app://localhost/*", nullptr};
        WebKitUserScript* script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(m_content, script);
        webkit_user_script_unref(script);
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(m_content, HANDLER_NAME, nullptr);
    g_signal_connect(m_content, "script-message-with-reply-received::tessaro", G_CALLBACK(on_message), this);
}

WebKitBridge::~WebKitBridge() {
    g_signal_handlers_disconnect_by_data(m_content, this);
    if (m_view != nullptr) g_signal_handlers_disconnect_by_data(m_view, this);
    g_object_unref(m_content);
}

void WebKitBridge::attach(WebKitWebView* view, CommandSurface& commands) {
    m_view = view;
    m_commands = &commands;
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
}

gboolean WebKitBridge::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                  gpointer self) {
    try {
        static_cast<WebKitBridge*>(self)->handle_call(message, reply);
    } catch (...) {
        webkit_script_message_reply_return_error_message(reply, "internal error");
    }
    return TRUE;
}

void WebKitBridge::handle_call(JSCValue* message, WebKitScriptMessageReply* reply) {
    JSCContext* context = jsc_value_get_context(message);
    Json request;
    if (jsc_value_is_string(message)) {
        char* text = jsc_value_to_string(message);
        request = Json::parse(text, nullptr, false);
        g_free(text);
    }
    if (!request.is_object() || !request.contains("name") || !request["name"].is_string()) {
        answer(reply, context, CommandOutcome{false, "invalid call"});
        return;
    }
    const std::string name = request["name"].get<std::string>();
    // Only the program's own commands exist for the page.
    if (m_commands == nullptr || !CommandSurface::is_command(name)) {
        answer(reply, context, CommandOutcome{false, "unknown command: " + name});
        return;
    }
    const Json arguments = request.contains("args") ? request["args"] : Json::object();

    // Kept alive until the answer, which for async commands comes later.
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    m_commands->dispatch(name, arguments, [this, reply, context](CommandOutcome outcome) {
        auto deliver = [reply, context, outcome = std::move(outcome)] {
            answer(reply, context, outcome);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        };
        if (std::this_thread::get_id() == m_main_thread) {
            deliver();
        } else {
            m_ui.post_to_ui(std::move(deliver));
        }
    });
}

void WebKitBridge::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* bridge = static_cast<WebKitBridge*>(self);
    // Events sent before the page has listeners have nowhere to go; the page
    // asks for the current state itself once it runs.
    if (event == WEBKIT_LOAD_STARTED) bridge->m_page_ready = false;
    if (event == WEBKIT_LOAD_FINISHED) bridge->m_page_ready = true;
}

void WebKitBridge::emit(std::string_view event, const Json& payload) {
    std::string pair = "[" + encode(Json(std::string(event))) + "," + encode(payload) + "]";
    std::unique_lock lock(m_events_mutex);
    if (m_closed) return;
    // Only log lines wait: they come from the server's output, which the
    // pipe then holds back; the main thread drains the backlog, so it never waits.
    if (m_pending_bytes >= BACKLOG_LIMIT_BYTES && !m_page_stalled && event == "server-log" &&
        std::this_thread::get_id() != m_main_thread) {
        const bool caught_up = m_drained.wait_for(lock, BACKLOG_WAIT_LIMIT, [this] {
            return m_closed || m_pending_bytes < BACKLOG_LIMIT_BYTES / 2;
        });
        if (m_closed) return;
        if (!caught_up) m_page_stalled = true;
    }
    m_pending_bytes += pair.size();
    m_pending.push_back(std::move(pair));
    if (!m_flush_posted) {
        m_flush_posted = true;
        m_ui.post_to_ui([this] { flush_events(); });
    }
}

void WebKitBridge::close() {
    std::deque<std::string> dropped;  // freed after the lock is released
    std::lock_guard lock(m_events_mutex);
    m_closed = true;
    dropped = take_all_locked();
}

std::deque<std::string> WebKitBridge::take_all_locked() {
    std::deque<std::string> taken;
    taken.swap(m_pending);
    m_pending_bytes = 0;
    release_waiters_locked();  // wakes every waiting thread: nothing is queued now
    return taken;
}

void WebKitBridge::release_waiters_locked() {
    if (m_pending_bytes < BACKLOG_LIMIT_BYTES / 2) {
        m_page_stalled = false;
        m_drained.notify_all();
    }
}

void WebKitBridge::flush_events() {
    // A flood must not pile up scripts in the web process faster than the
    // page runs them; the completion of the batch in flight flushes again.
    if (m_batch_in_flight) return;
    std::vector<std::string> batch;
    std::deque<std::string> dropped;  // freed after the lock is released
    bool trim = false;
    {
        std::lock_guard lock(m_events_mutex);
        m_flush_posted = false;
        if (m_view == nullptr || !m_page_ready) {
            // Nobody listens yet; the page asks for the whole state once it runs.
            dropped = take_all_locked();
            return;
        }
        m_backlog_peak_bytes = std::max(m_backlog_peak_bytes, m_pending_bytes);
        std::size_t bytes = 0;
        while (!m_pending.empty() && batch.size() < BATCH_MAX_EVENTS &&
               (batch.empty() || bytes + m_pending.front().size() < BATCH_MAX_BYTES)) {
            bytes += m_pending.front().size() + 1;
            m_pending_bytes -= m_pending.front().size();
            batch.push_back(std::move(m_pending.front()));
            m_pending.pop_front();
        }
        release_waiters_locked();
        if (m_pending.empty() && m_backlog_peak_bytes >= TRIM_AFTER_BACKLOG_BYTES) {
            m_backlog_peak_bytes = 0;
            trim = true;
        }
    }
    if (trim) ::malloc_trim(0);
    if (batch.empty()) return;
    // Joined outside the lock, so the threads bringing events never wait for it.
    std::string array = "[";
    for (const std::string& pair : batch) {
        if (array.size() > 1) array += ",";
        array += pair;
    }
    array += "]";
    // The payloads reach the page as one JSON string literal that the page
    // parses: never spliced into the script as code, quicker to parse, and
    // nothing of it stays in the engine's cache of compiled scripts.
    const std::string literal = Json(array).dump(-1, ' ', true, Json::error_handler_t::replace);
    const std::string script = "window.__tessaroEmitBatch(JSON.parse(" + literal + "));void 0";
    m_batch_in_flight = true;
    webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, &WebKitBridge::on_batch_done,
                                        new std::weak_ptr<WebKitBridge*>(m_alive));
}

void WebKitBridge::on_batch_done(GObject* view, GAsyncResult* result, gpointer token) {
    auto* weak = static_cast<std::weak_ptr<WebKitBridge*>*>(token);
    const std::shared_ptr<WebKitBridge*> alive = weak->lock();
    delete weak;
    // The outcome itself does not matter: a failed batch (a reload, a crashed
    // web process) is not sent again, the page asks for the state when it loads.
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    if (value != nullptr) g_object_unref(value);
    if (!alive) return;
    WebKitBridge* bridge = *alive;
    bridge->m_batch_in_flight = false;
    bridge->flush_events();
}

}
