#include "ayatana_tray.h"

#include "tray_actions.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <system_error>

namespace tessaro {
namespace {

bool write_image(GdkPixbuf* icon, const std::filesystem::path& image_file) {
    if (icon == nullptr) return false;
    std::error_code ec;
    std::filesystem::create_directories(image_file.parent_path(), ec);
    if (ec) return false;
    GError* error = nullptr;
    if (!gdk_pixbuf_save(icon, image_file.c_str(), "png", &error, nullptr)) {
        if (error != nullptr) g_error_free(error);
        return false;
    }
    return true;
}

}

std::expected<std::unique_ptr<AyatanaTray>, std::string> AyatanaTray::create(GdkPixbuf* icon,
                                                                             const std::filesystem::path& image_file,
                                                                             ClickHandler on_click,
                                                                             MenuOpeningHandler on_menu_opening) {
    // Only the menu and the icon itself are essential: when the image cannot
    // be written, the tray goes on without an image, as for an application
    // that has no icon.
    const bool has_image = write_image(icon, image_file);

    std::unique_ptr<AyatanaTray> tray(new AyatanaTray());
    tray->m_on_click = std::move(on_click);
    tray->m_on_menu_opening = std::move(on_menu_opening);

    GtkWidget* menu = gtk_menu_new();
    if (menu == nullptr) return std::unexpected("could not create the tray menu");
    for (const auto& entry : TRAY_MENU_ITEMS) {
        // Plain labels: a mnemonic would reach the tray host as "_Quit".
        GtkWidget* item = gtk_menu_item_new_with_label(std::string(entry.label).c_str());
        if (item == nullptr) return std::unexpected("could not create the tray menu item " + std::string(entry.id));
        // The id views a string literal, so it outlives the menu.
        g_object_set_data(G_OBJECT(item), "tessaro-id", const_cast<char*>(entry.id.data()));
        g_signal_connect(item, "activate", G_CALLBACK(on_activate), tray.get());
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    // Items never shown are exported as invisible.
    gtk_widget_show_all(menu);

    const std::string id(TRAY_ID);
    // What app_indicator_new() does, through the construct properties: newer
    // libraries mark that entry point deprecated. The category property takes
    // the enum's nick.
    tray->m_indicator = APP_INDICATOR(g_object_new(APP_INDICATOR_TYPE, "id", id.c_str(), "category",
                                                   "ApplicationStatus", "icon-name",
                                                   has_image ? image_file.c_str() : "", nullptr));
    if (tray->m_indicator == nullptr) {
        g_object_ref_sink(menu);
        g_object_unref(menu);
        return std::unexpected("could not create the tray icon");
    }
    // The indicator has no tooltip property; its title is what hosts show.
    app_indicator_set_title(tray->m_indicator, std::string(TRAY_TOOLTIP).c_str());
    app_indicator_set_menu(tray->m_indicator, GTK_MENU(menu));
    app_indicator_set_status(tray->m_indicator, APP_INDICATOR_STATUS_ACTIVE);

    // The exported menu's root hears the host open the menu: AboutToShow (or
    // AboutToShowGroup) and the "opened" event, whichever the host sends.
    DbusmenuServer* server = nullptr;
    g_object_get(tray->m_indicator, "dbus-menu-server", &server, nullptr);
    if (server != nullptr) {
        DbusmenuMenuitem* root = nullptr;
        g_object_get(server, DBUSMENU_SERVER_PROP_ROOT_NODE, &root, nullptr);
        if (root != nullptr) {
            g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW, G_CALLBACK(on_root_about_to_show),
                             tray.get());
            g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_EVENT, G_CALLBACK(on_root_event), tray.get());
            tray->m_menu_root = root;
        }
        g_object_unref(server);
    }
    return tray;
}

AyatanaTray::~AyatanaTray() {
    if (m_menu_root != nullptr) {
        g_signal_handlers_disconnect_by_data(m_menu_root, this);
        g_object_unref(m_menu_root);
    }
    if (m_indicator != nullptr) {
        app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(m_indicator);
    }
}

void AyatanaTray::on_activate(void* item, void* self) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tessaro-id"));
    auto* tray = static_cast<AyatanaTray*>(self);
    try {
        if (id != nullptr && tray->m_on_click) tray->m_on_click(id);
    } catch (...) {
        // A click must never unwind through GTK.
    }
}

int AyatanaTray::on_root_about_to_show(void*, void* self) {
    static_cast<AyatanaTray*>(self)->menu_opening();
    // Nothing in the menu changes before it is shown.
    return FALSE;
}

int AyatanaTray::on_root_event(void*, const char* name, void*, unsigned, void* self) {
    if (name != nullptr && std::string_view(name) == DBUSMENU_MENUITEM_EVENT_OPENED) {
        static_cast<AyatanaTray*>(self)->menu_opening();
    }
    // Not handled here: the menu's own handling goes on.
    return FALSE;
}

void AyatanaTray::menu_opening() {
    try {
        if (m_on_menu_opening) m_on_menu_opening();
    } catch (...) {
        // A host's notice must never unwind through GLib.
    }
}

}
