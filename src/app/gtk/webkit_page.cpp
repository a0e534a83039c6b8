#include "webkit_page.h"

#include "font_families.h"

#if TESSARO_WEBDRIVER
#include "constants.h"

#include <cstdio>
#endif
#include <string>

namespace tessaro {
namespace {

constexpr std::string_view RESOURCE_ROOT = "/com/vormant/tessaro/ui";

void finish(WebKitURISchemeRequest* request, GBytes* body, unsigned status, const char* reason,
            std::string_view content_type) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, status, reason);
    // Once headers are set WebKit takes the MIME type from them alone, so the
    // content type must be among them or CSS and scripts are refused.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", std::string(content_type).c_str());
    soup_message_headers_replace(headers, "Content-Security-Policy", std::string(PAGE_CONTENT_SECURITY_POLICY).c_str());
    soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    const std::string path = raw_path != nullptr ? raw_path : "";
    const std::optional<std::string> key = page_asset_key(path);
    GBytes* body = key ? g_resources_lookup_data((std::string(RESOURCE_ROOT) + *key).c_str(),
                                                 G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr)
                       : nullptr;
    if (body == nullptr) {
        const std::string text = asset_not_found(path);
        GBytes* message = g_bytes_new(text.data(), text.size());
        finish(request, message, 404, "Not Found", "text/plain; charset=utf-8");
        g_bytes_unref(message);
        return;
    }
    const std::string_view content_type = page_content_type(*key);
    if (content_type.starts_with("text/css")) {
        // The stacks name families of other systems; WebKit would look each
        // up for every size and weight before skipping it.
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(body, &size));
        std::string css = narrow_font_stacks(std::string_view(data, size), font_family_available);
        g_bytes_unref(body);
        body = g_bytes_new(css.data(), css.size());
    }
    finish(request, body, 200, "OK", content_type);
    g_bytes_unref(body);
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // The window shows the control page only; links elsewhere go nowhere
        // (the page opens web addresses through the open_url command).
        if (uri == nullptr || std::string_view(uri).rfind("app://localhost/", 0) != 0) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    } else if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // The page has no frames, and none may load: WebKit does not tell the
        // bridge which frame a call comes from, so only the main one may exist.
        if (!webkit_response_policy_decision_is_main_frame_main_resource(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

#if TESSARO_WEBDRIVER
// A session gets the program's one view, never a new one: the window it sits
// in is shown and raised as the tray's "Open" would.
WebKitWebView* view_for_session(WebKitAutomationSession*, gpointer data) {
    auto* view = WEBKIT_WEB_VIEW(data);
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (GTK_IS_WINDOW(window)) {
        gtk_widget_show(window);
        gtk_window_present(GTK_WINDOW(window));
    }
    return view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
    // The client matches its capabilities against this name and version.
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(TESSARO_VERSION, "%u.%u.%u", &major, &minor, &micro);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(PRODUCT_NAME).c_str());
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(view_for_session), view);
}
#endif

}

bool is_page_address(const char* uri) {
    if (uri == nullptr) return false;
    const std::string_view address(uri);
    const std::string_view page(PAGE_URL);
    if (!address.starts_with(page)) return false;
    return address.size() == page.size() || address[page.size()] == '?' || address[page.size()] == '#';
}

WebKitWebView* create_page_view(WebKitUserContentManager* content) {
    // Ephemeral: the page keeps nothing between runs, and WebKit writes no
    // storage files into the user's folders.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    // Not registered as local: that makes the page's own files cross-origin.
    webkit_web_context_register_uri_scheme(context, PAGE_SCHEME, &serve, nullptr, nullptr);
    // One small local page: no page cache, no prefetching of other documents.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
#if TESSARO_WEBDRIVER
    // The role is fixed when the view is made. WebKit itself listens only
    // where WEBKIT_INSPECTOR_SERVER points; the program reads no variable.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "is-controlled-by-automation", TRUE, nullptr));
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect_object(context, "automation-started", G_CALLBACK(on_automation_started), view, GConnectFlags{});
#else
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, nullptr));
#endif
    g_object_unref(context);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_zoom_text_only(settings, FALSE);
    // A page of text and a list gains nothing from GPU compositing; without
    // it the web process stays far smaller while it sits in the tray.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    // Files dropped on the window stay with the window, not the page.
    gtk_drag_dest_unset(GTK_WIDGET(view));
    return view;
}

}
