#include "webkit_bridge.h"

#include "bridge_protocol.h"
#include "constants.h"
#include "webkit_page.h"

#include <gio/gio.h>

namespace tessaro {
namespace {

constexpr const char* HANDLER_NAME = "tessaro";
// The message handler lives in a script world of its own: no script of the
// page, nor of any frame it makes, can reach it. Only the relay, put into
// the top frame alone, passes the page's calls on, from and to that frame's
// own document.
constexpr const char* BRIDGE_WORLD = "tessaro-bridge";
constexpr const char* RELAY_RESOURCE = "/com/vormant/tessaro/bridge/bridge_relay.js";
constexpr const char* SCRIPT_RESOURCE = "/com/vormant/tessaro/bridge/bridge.js";
// The page's function answers with a promise that settles once the page is
// ready for more (after its next frame), so batches come at the page's pace.
constexpr const char* BATCH_CALL = "return window.__tessaroEmitBatch(batch);";

struct BatchToken {
    std::weak_ptr<WebKitBridge*> bridge;
    std::uint64_t id;
};

struct DelayedCall {
    std::weak_ptr<WebKitBridge*> bridge;
    std::move_only_function<void()> fn;
};

}

WebKitBridge::WebKitBridge(GtkUiQueue& ui)
    : m_ui(ui), m_channel(*this, LOG_CAPACITY), m_main_thread(std::this_thread::get_id()) {
    m_content = webkit_user_content_manager_new();
    GBytes* source = g_resources_lookup_data(SCRIPT_RESOURCE, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    GBytes* relay_source = g_resources_lookup_data(RELAY_RESOURCE, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (source != nullptr && relay_source != nullptr) {
        const std::string text(static_cast<const char*>(g_bytes_get_data(source, nullptr)), g_bytes_get_size(source));
        const std::string relay_text(static_cast<const char*>(g_bytes_get_data(relay_source, nullptr)),
                                     g_bytes_get_size(relay_source));
        // Only into our own page, and in the page's world so its script sees it.
        const char* allow[] = {"app://localhost/*", nullptr};
        WebKitUserScript* script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(m_content, script);
        webkit_user_script_unref(script);
        WebKitUserScript* relay = webkit_user_script_new_for_world(
            relay_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
            BRIDGE_WORLD, allow, nullptr);
        webkit_user_content_manager_add_script(m_content, relay);
        webkit_user_script_unref(relay);
    }
    if (source != nullptr) g_bytes_unref(source);
    if (relay_source != nullptr) g_bytes_unref(relay_source);
    webkit_user_content_manager_register_script_message_handler_with_reply(m_content, HANDLER_NAME, BRIDGE_WORLD);
    g_signal_connect(m_content, "script-message-with-reply-received::tessaro", G_CALLBACK(on_message), this);
}

WebKitBridge::~WebKitBridge() {
    m_channel.close();
    g_signal_handlers_disconnect_by_data(m_content, this);
    if (m_view != nullptr) g_signal_handlers_disconnect_by_data(m_view, this);
    g_object_unref(m_content);
}

void WebKitBridge::attach(WebKitWebView* view, CommandSurface& commands) {
    m_view = view;
    m_commands = &commands;
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
}

void WebKitBridge::detach() {
    if (m_view != nullptr) g_signal_handlers_disconnect_by_data(m_view, this);
    m_view = nullptr;
    m_channel.page_released();
}

void WebKitBridge::set_shown(bool shown) {
    if (shown) {
        m_channel.page_shown();
    } else {
        m_channel.page_hidden();
    }
}

void WebKitBridge::emit(std::string_view event, const Json& payload) {
    m_channel.emit(event, payload);
}

void WebKitBridge::emit_log(const LogEntry& entry) {
    m_channel.emit_log(entry);
}

void WebKitBridge::close() {
    m_channel.close();
}

void WebKitBridge::post_to_ui(std::move_only_function<void()> fn) {
    m_ui.post_to_ui(std::move(fn));
}

void WebKitBridge::post_to_ui_after(std::chrono::milliseconds delay, std::move_only_function<void()> fn) {
    // A GLib timeout may be added from any thread and runs on the main one;
    // it does nothing once the bridge is gone.
    const auto run = [](gpointer data) -> gboolean {
        auto* call = static_cast<DelayedCall*>(data);
        if (call->bridge.lock()) {
            try {
                call->fn();
            } catch (...) {
                // Encoding the batch failed; the events are gone, the window goes on.
            }
        }
        return G_SOURCE_REMOVE;
    };
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run,
                       new DelayedCall{m_alive, std::move(fn)},
                       [](gpointer data) { delete static_cast<DelayedCall*>(data); });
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
    // Only the relay in the view's top frame reaches the handler; its
    // document must still be our page at its own address.
    if (m_view == nullptr || !is_page_address(webkit_web_view_get_uri(m_view))) {
        webkit_script_message_reply_return_error_message(reply, "refused");
        return;
    }
    // The page's script runs and has subscribed (it listens before it calls):
    // events need not wait for the end of loading any more.
    m_channel.page_ready();
    std::string text;
    if (jsc_value_is_string(message)) {
        char* raw = jsc_value_to_string(message);
        text = raw;
        g_free(raw);
    }
    if (m_commands == nullptr) {
        webkit_script_message_reply_return_error_message(reply, "not ready");
        return;
    }
    // Kept alive until the answer, which for async commands comes later.
    JSCContext* context = jsc_value_get_context(message);
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    handle_page_call(*m_commands, text, [this, reply, context](std::string answer) {
        auto deliver = [reply, context, answer = std::move(answer)] {
            // As text: building the value here would cost the main thread
            // time in the answer's size and shape; the page reads it itself.
            JSCValue* value = jsc_value_new_string(context, answer.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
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
    if (event == WEBKIT_LOAD_STARTED) bridge->m_channel.page_loading();
    // A page that never calls still gets its events once it has loaded.
    if (event == WEBKIT_LOAD_FINISHED) bridge->m_channel.page_ready();
}

void WebKitBridge::run_batch(std::uint64_t id, std::string batch) {
    if (m_view == nullptr) {
        m_ui.post_to_ui([this, id] { m_channel.batch_done(id); });
        return;
    }
    // The batch goes in as an argument, never as script text: nothing of it
    // is compiled, and nothing of it stays in the engine's script cache.
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "batch", g_variant_new_take_string(g_strndup(batch.data(), batch.size())));
    webkit_web_view_call_async_javascript_function(m_view, BATCH_CALL, -1, g_variant_dict_end(&arguments), nullptr,
                                                   nullptr, nullptr, &WebKitBridge::on_batch_done,
                                                   new BatchToken{m_alive, id});
}

void WebKitBridge::on_batch_done(GObject* view, GAsyncResult* result, gpointer data) {
    auto* token = static_cast<BatchToken*>(data);
    const std::shared_ptr<WebKitBridge*> alive = token->bridge.lock();
    const std::uint64_t id = token->id;
    delete token;
    // The outcome itself does not matter: a failed batch (a reload, a crashed
    // web process) is not sent again, the page asks for the state when it loads.
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    if (value != nullptr) g_object_unref(value);
    if (!alive) return;
    try {
        (*alive)->m_channel.batch_done(id);
    } catch (...) {
        // Encoding the next batch failed; the events are gone, the window goes on.
    }
}

}
