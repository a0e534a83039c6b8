#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

typedef struct _AppIndicator AppIndicator;
typedef struct _DbusmenuMenuitem DbusmenuMenuitem;

namespace tessaro {

// The tray icon: a StatusNotifierItem through libayatana-appindicator, which
// falls back to an XEmbed icon when nothing owns the watcher name. Its menu
// holds the core's three items; a click calls back with the item's id, and
// the host's notice that it is about to show the menu calls `on_menu_opening`
// (hosts that send none just never call it). Main thread only. Destroying it
// removes the icon.
class AyatanaTray {
public:
    using ClickHandler = std::function<void(std::string_view id)>;
    using MenuOpeningHandler = std::function<void()>;

    // `image_file` receives a copy of `icon`: the indicator takes its image
    // from a file path. A copy that cannot be written leaves the tray without
    // an image; any failure to build the icon or menu is returned.
    static std::expected<std::unique_ptr<AyatanaTray>, std::string> create(GdkPixbuf* icon,
                                                                           const std::filesystem::path& image_file,
                                                                           ClickHandler on_click,
                                                                           MenuOpeningHandler on_menu_opening);
    ~AyatanaTray();
    AyatanaTray(const AyatanaTray&) = delete;
    AyatanaTray& operator=(const AyatanaTray&) = delete;

private:
    AyatanaTray() = default;
    static void on_activate(void* item, void* self);
    static int on_root_about_to_show(void* root, void* self);
    static int on_root_event(void* root, const char* name, void* value, unsigned timestamp, void* self);
    void menu_opening();

    AppIndicator* m_indicator = nullptr;
    DbusmenuMenuitem* m_menu_root = nullptr;
    ClickHandler m_on_click;
    MenuOpeningHandler m_on_menu_opening;
};

}
