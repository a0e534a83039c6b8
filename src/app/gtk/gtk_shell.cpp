// The desktop shell library loaded by the primary instance: assembles the
// window, the page and its bridge, the tray and the core, and runs the set-up
// step when the primary receives its own command line.

#include "app.h"
#include "ayatana_tray.h"
#include "command_surface.h"
#include "constants.h"
#include "curl_http_client.h"
#include "desktop_notices.h"
#include "early_start.h"
#include "gio_opener.h"
#include "glib_known_folders.h"
#include "gtk_app_actions.h"
#include "gtk_desktop_shell.h"
#include "gtk_main_window.h"
#include "gtk_ui_queue.h"
#include "launch_actions.h"
#include "linux_secure_random.h"
#include "proc_port_owner_finder.h"
#include "program_config.h"
#include "resting_page.h"
#include "setup.h"
#include "shell_entry.h"
#include "tray_actions.h"
#include "tray_host_watch.h"
#include "webkit_bridge.h"
#include "webkit_page.h"
#include "xdg_url_scheme_registrar.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" {
struct TessaroShell {
    TessaroShell(GApplication* gapp, std::filesystem::path exe, const TessaroEarlyStart& handed_over)
        : application(gapp),
          executable(std::move(exe)),
          desktop(gapp, ui),
          registrar(executable, std::string(tessaro::BUNDLE_IDENTIFIER) + ".desktop",
                    std::string(tessaro::PRODUCT_NAME)),
          processes(*handed_over.processes),
          signals_handed_over(handed_over.signals_handed_over) {}

    GApplication* application;
    std::filesystem::path executable;
    tessaro::GtkUiQueue ui;
    tessaro::GtkDesktopShell desktop;
    tessaro::XdgUrlSchemeRegistrar registrar;
    tessaro::ProcessLauncher& processes;
    // Until the set-up step adopts its server; emptied by every way out.
    std::unique_ptr<tessaro::EarlyStart> early;
    void (*signals_handed_over)();
    tessaro::CurlHttpClient http;
    tessaro::GlibKnownFolders folders;
    tessaro::GioOpener opener;
    tessaro::LinuxSecureRandom random;
    tessaro::ProcPortOwnerFinder port_owners;
    std::unique_ptr<tessaro::WebKitBridge> bridge;
    std::unique_ptr<tessaro::App> app;
    std::unique_ptr<tessaro::CommandSurface> commands;
    std::unique_ptr<tessaro::AyatanaTray> tray;
    std::unique_ptr<tessaro::RestingPage> page;
    std::unique_ptr<tessaro::TrayHostWatch> tray_hosts;
    std::unique_ptr<tessaro::DesktopNotices> notices;
    GtkWidget* window = nullptr;
    bool started = false;
};
}

namespace tessaro {
namespace {

constexpr const char* ICON_RESOURCE = "/com/vormant/tessaro/icons/32x32.png";
// How long a tray host's coming or going must last to count: a host that
// blinks away while the screen locks is no change.
constexpr std::chrono::milliseconds TRAY_HOST_SETTLE{2000};
// Beside settings.json, apart from it: what the program has told the user.
constexpr const char* NOTICES_STATE_FILE = "notices-shown";

// Ends the launcher's handling of the signals (ours is in place) before the
// early server is adopted or ended: its process id means nothing after that.
void take_over_signals(TessaroShell& shell) {
    if (auto handed_over = std::exchange(shell.signals_handed_over, nullptr)) handed_over();
}

// Ends a server started early that no set-up step took over.
void discard_early_start(TessaroShell& shell) {
    take_over_signals(shell);
    shell.early.reset();
}

[[noreturn]] void fatal(TessaroShell& shell, const std::string& text) {
    // Start-up failed: no clean-up, nothing may stay open, not even a server
    // the launcher started.
    discard_early_start(shell);
    std::fprintf(stderr, "tessaro: %s\n", text.c_str());
    std::fflush(stderr);
    _exit(1);
}

std::vector<std::string> arguments_of(GApplicationCommandLine* command_line) {
    int count = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &count);
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) arguments.emplace_back(argv[i]);
    g_strfreev(argv);
    return arguments;
}

std::filesystem::path tray_image_path() {
    // The runtime folder is private to the user and cleared at logout.
    return std::filesystem::path(g_get_user_runtime_dir()) / std::string(BUNDLE_IDENTIFIER) / "tray-icon.png";
}

std::chrono::milliseconds page_rest_delay() {
#if TESSARO_WEBDRIVER
    // Test builds only: tests see a release without waiting a minute.
    if (const char* value = std::getenv("TESSARO_TEST_PAGE_REST_MS"); value != nullptr && *value != '\0') {
        return std::chrono::milliseconds(std::strtol(value, nullptr, 10));
    }
#endif
    return PAGE_REST_DELAY;
}

// A close request (title bar, Alt+F4, Ctrl+W). Hidden, the window is out of
// reach unless a tray host shows our icon; without one it is minimised
// instead, and stays in the window list and the dash with its Quit.
void close_main_window(TessaroShell& shell) {
    if (shell.tray_hosts && shell.tray_hosts->present()) {
        handle_window_close(*shell.app);
        return;
    }
    gtk_window_iconify(GTK_WINDOW(shell.window));
    if (shell.notices) shell.notices->closed_without_tray();
}

// The tray host went away: a window hidden to it comes back, minimised.
void on_tray_host_changed(TessaroShell& shell, bool present) {
    if (present || shell.window == nullptr || gtk_widget_get_visible(shell.window)) return;
    gtk_window_iconify(GTK_WINDOW(shell.window));
    gtk_widget_show(shell.window);
}

void start_primary(TessaroShell& shell, const std::vector<std::string>& arguments) {
    if (!gtk_init_check(nullptr, nullptr)) fatal(shell, "cannot open the display");
    g_set_application_name(std::string(PRODUCT_NAME).c_str());

    GError* error = nullptr;
    GdkPixbuf* icon = gdk_pixbuf_new_from_resource(ICON_RESOURCE, &error);
    if (icon == nullptr) {
        const std::string why = error != nullptr ? error->message : "unknown error";
        if (error != nullptr) g_error_free(error);
        fatal(shell, "the window icon is missing: " + why);
    }
    gtk_window_set_default_icon(icon);

    shell.bridge = std::make_unique<WebKitBridge>(shell.ui);
    // The window exists before the set-up step (its close handler is part of
    // it), but the page is built and loaded after it: the page's calls wait
    // for the set-up step anyway, and the server starts without waiting for
    // the web context, the view and the window to be mapped.
    shell.window = create_main_window(icon, nullptr);
    shell.desktop.set_main_window(shell.window);
    publish_application_identity(shell.window, shell.application);
    attach_window_shortcuts(shell.window, shell.application);
    // Asked now, so the answer is in by the first close.
    shell.tray_hosts = std::make_unique<TrayHostWatch>(
        g_application_get_dbus_connection(shell.application), TRAY_HOST_SETTLE,
        [&shell](bool present) { on_tray_host_changed(shell, present); });

    shell.app = std::make_unique<App>(AppServices{.events = *shell.bridge,
                                                  .processes = shell.processes,
                                                  .http = shell.http,
                                                  .folders = shell.folders,
                                                  .opener = shell.opener,
                                                  .random = shell.random,
                                                  .shell = shell.desktop,
                                                  .port_owners = &shell.port_owners},
                                      build_program_config(shell.executable));
    shell.commands = std::make_unique<CommandSurface>(*shell.app);
    add_app_actions(shell.application, *shell.app);

    // A session ending us is an exit like Quit's, minus the graceful stop:
    // the final exit still takes the server down with us. Caught before the
    // set-up step starts the server, so a signal during start-up is handled
    // (once the loop runs) rather than ending us with the default action.
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(signal_number, +[](gpointer data) -> gboolean {
            static_cast<TessaroShell*>(data)->desktop.request_exit(0);
            return G_SOURCE_CONTINUE;
        }, &shell);
    }
    take_over_signals(shell);

    App& app = *shell.app;
    SetupHooks hooks;
    hooks.build_tray = [&shell, icon]() -> std::expected<void, std::string> {
        GApplication* application = shell.application;
        auto tray = AyatanaTray::create(
            icon, tray_image_path(), [application](std::string_view id) { activate_tray_item(application, id); },
            [&shell] {
                if (shell.page) shell.page->prepare();
            });
        if (!tray) return std::unexpected(tray.error());
        shell.tray = std::move(*tray);
        return {};
    };
    hooks.attach_close_handler = [&shell] {
        // The data folder is known by now.
        shell.notices = std::make_unique<DesktopNotices>(shell.application,
                                                         shell.app->state().data_dir() / NOTICES_STATE_FILE);
        shell.desktop.set_notices(shell.notices.get());
        attach_close_handler(shell.window, [&shell] { close_main_window(shell); });
    };
    hooks.register_url_scheme = [&shell] { return shell.registrar.register_scheme(URL_SCHEME); };
    // On Linux an opened address starts a new process, which reaches us as a
    // second start; there is no separate notification to subscribe to.
    hooks.launch_urls = launch_addresses(arguments);
    if (auto ready = run_setup(app, hooks, shell.early.get()); !ready) fatal(shell, ready.error());
    shell.early.reset();
    g_object_unref(icon);

    shell.page = std::make_unique<RestingPage>(shell.window, *shell.bridge, *shell.commands, page_rest_delay());
    shell.page->build();
    gtk_widget_show(shell.window);
    gtk_window_present(GTK_WINDOW(shell.window));

}

int on_command_line(GApplication* application, GApplicationCommandLine* command_line, gpointer data) {
    auto& shell = *static_cast<TessaroShell*>(data);
    try {
        std::vector<std::string> arguments = arguments_of(command_line);
        if (g_application_command_line_get_is_remote(command_line)) {
            if (shell.started && !activate_hand_off_option(application, arguments)) {
                handle_second_instance(*shell.app, arguments);
            }
            return 0;
        }
        if (!shell.started) {
            shell.started = true;
            // No window keeps a plain GApplication alive; only Quit releases it.
            g_application_hold(application);
            start_primary(shell, arguments);
        }
    } catch (const std::exception& failure) {
        if (!shell.started || !shell.app) fatal(shell, failure.what());
    } catch (...) {
        if (!shell.started || !shell.app) fatal(shell, "start-up failed");
    }
    return 0;
}

}
}

extern "C" {

__attribute__((visibility("default"))) TessaroShell* tessaro_shell_create(GApplication* application,
                                                                          const char* executable_path,
                                                                          TessaroEarlyStart early) {
    // Ours from here, whatever happens: ended unless the set-up step adopts it.
    std::unique_ptr<tessaro::EarlyStart> start(early.start);
    try {
        auto* shell = new TessaroShell(application, executable_path, early);
        shell->early = std::move(start);
        g_signal_connect(application, "command-line", G_CALLBACK(tessaro::on_command_line), shell);
        return shell;
    } catch (const std::exception& failure) {
        if (early.signals_handed_over != nullptr) early.signals_handed_over();
        std::fprintf(stderr, "tessaro: %s\n", failure.what());
        return nullptr;
    }
}

__attribute__((visibility("default"))) void tessaro_shell_second_instance(TessaroShell* shell,
                                                                        const char* const* arguments, int count) {
    try {
        if (!shell->started || !shell->app) return;
        std::vector<std::string> list(arguments, arguments + count);
        if (!tessaro::activate_hand_off_option(shell->application, list)) {
            tessaro::handle_second_instance(*shell->app, list);
        }
    } catch (...) {
        // A bad hand-over must not end the running instance.
    }
}

__attribute__((visibility("default"))) int tessaro_shell_finish(TessaroShell* shell) {
    bool tasks_ended = true;
    try {
        // Never adopted: the set-up step did not run.
        tessaro::discard_early_start(*shell);
        // Nothing reaches the page any more, and no log line waits for it.
        if (shell->bridge) shell->bridge->close();
        if (shell->app) {
            tessaro::on_final_exit(*shell->app);
            tasks_ended = shell->app->exit_within(tessaro::EXIT_TASK_WAIT);
        }
    } catch (...) {
    }
    shell->ui.close();
    shell->tray.reset();
    const int code = shell->desktop.exit_code();
    if (!tasks_ended) {
        // A task still waits out a request's time limit and uses the core:
        // end now, before anything it uses could be destroyed.
        std::fflush(nullptr);
        _exit(code);
    }
    // The rest (web view, window, platform services) ends with the process.
    return code;
}

}
