#include "resting_page.h"

#include "resident_pages.h"
#include "webkit_network_process.h"
#include "webkit_page.h"

#include <malloc.h>

namespace tessaro {

RestingPage::RestingPage(GtkWidget* window, WebKitBridge& bridge, CommandSurface& commands,
                         std::chrono::milliseconds delay)
    : m_window(window), m_bridge(bridge), m_commands(commands), m_delay(delay) {
    g_signal_connect(window, "show", G_CALLBACK(on_show), this);
    g_signal_connect(window, "hide", G_CALLBACK(on_hide), this);
}

RestingPage::~RestingPage() {
    stop_timer();
    g_signal_handlers_disconnect_by_data(m_window, this);
}

void RestingPage::build() {
    if (m_live) return;
    if (m_view == nullptr) {
        m_view = create_page_view(m_bridge.content_manager());
        gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
        gtk_widget_show(GTK_WIDGET(m_view));
    }
    m_bridge.attach(m_view, m_commands);
    // After a release the view has no web process: this load starts one
    // with a new document, and nothing of the page before it is left.
    webkit_web_view_load_uri(m_view, PAGE_URL);
    m_live = true;
}

void RestingPage::prepare() {
    if (m_live) return;
    build();
    if (!gtk_widget_get_visible(m_window)) {
        m_bridge.set_shown(false);
        start_timer();
    }
}

void RestingPage::release() {
    if (!m_live) return;
    m_live = false;
    // Detached first: the page's end is not a load the bridge should see.
    m_bridge.detach();
    webkit_web_view_terminate_web_process(m_view);
    // With no web process left, the context's network process serves nobody;
    // WebKit starts a new one with the next page.
    end_network_process();
    // The page's heap blocks are free now; hand the pages they sat on back
    // to the system instead of keeping the peak. The code and read-only data
    // of the window's libraries wait in the page cache until the window
    // opens again.
    malloc_trim(0);
    drop_clean_file_pages();
}

void RestingPage::on_show(GtkWidget*, gpointer self) {
    auto* page = static_cast<RestingPage*>(self);
    page->stop_timer();
    page->build();
    page->m_bridge.set_shown(true);
}

void RestingPage::on_hide(GtkWidget*, gpointer self) {
    auto* page = static_cast<RestingPage*>(self);
    page->m_bridge.set_shown(false);
    if (page->m_live) page->start_timer();
}

gboolean RestingPage::on_rest_over(gpointer self) {
    auto* page = static_cast<RestingPage*>(self);
    page->m_timer = 0;
    page->release();
    return G_SOURCE_REMOVE;
}

void RestingPage::start_timer() {
    stop_timer();
    // One wake-up at the end of the rest, none before it.
    m_timer = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(m_delay.count()), on_rest_over, this, nullptr);
}

void RestingPage::stop_timer() {
    if (m_timer != 0) g_source_remove(m_timer);
    m_timer = 0;
}

}
