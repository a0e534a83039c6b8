// The Windows program: the single-instance guard first, so a second start
// hands its arguments over and ends before anything else exists; then the
// window, the core with its platform services, the set-up step, and the
// message loop until Quit.

#include "app.h"
#include "command_surface.h"
#include "console_error_line.h"
#include "constants.h"
#include "launch_actions.h"
#include "named_pipe_instance_guard.h"
#include "notify_icon_tray.h"
#include "server_log.h"
#include "setup.h"
#include "shell_opener.h"
#include "startup_handovers.h"
#include "tray_actions.h"
#include "webview2_page.h"
#include "webview2_runtime.h"
#include "webview2_unavailable.h"
#include "win32_desktop_shell.h"
#include "win32_main_window.h"
#include "win32_text.h"
#include "win32_ui_queue.h"
#include "window_keys.h"
#include "windows_known_folders.h"
#include "windows_port_owner_finder.h"
#include "windows_process_launcher.h"
#include "windows_secure_random.h"
#include "windows_shell.h"
#include "windows_url_scheme_registrar.h"
#include "winhttp_client.h"

#include <shellapi.h>

#include <cstdio>
#include <memory>

#ifndef TESSARO_VERSION
#error "TESSARO_VERSION must be set by the build"
#endif

namespace tessaro {
namespace {

constexpr int ICON_RESOURCE_ID = 32512;
// How long a second start waits for the running instance to take its arguments.
constexpr std::chrono::milliseconds HANDOVER_LIMIT{5000};
// How long the final exit waits for the shell to confirm the tray icon's removal.
constexpr std::chrono::milliseconds TRAY_REMOVAL_WAIT{250};

void print_error(const std::string& text) {
    write_error_line("tessaro: " + text);
}

std::vector<std::string> command_line_arguments() {
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 0; argv != nullptr && i < count; ++i) arguments.push_back(win32::narrow(argv[i]));
    if (argv != nullptr) ::LocalFree(argv);
    return arguments;
}

std::filesystem::path executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n < buffer.size()) {
            buffer.resize(n);
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

AppConfig build_config(const std::filesystem::path& executable) {
    const std::filesystem::path dir = executable.parent_path();
    return AppConfig{
        .version = TESSARO_VERSION,
        // The install tree: tessaro.exe, node.exe and resources\ side by side.
        .resource_dir = dir,
#ifdef TESSARO_SOURCE_DIR
        // A local build run from its build tree: the sources' resources\.
        .fallback_resource_dir = TESSARO_SOURCE_DIR,
#else
        // Nowhere else to look: a program that lost its bundle names the
        // place it belongs rather than a folder of the machine it was built on.
        .fallback_resource_dir = dir,
#endif
        .sidecar_dir = dir,
        .executable_suffix = ".exe",
        .server_port = SERVER_PORT,
    };
}

HICON load_icon(int size) {
    return static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(ICON_RESOURCE_ID), IMAGE_ICON,
                                           size, size, LR_DEFAULTCOLOR));
}

[[noreturn]] void fatal(const std::string& text) {
    // Start-up failed: no clean-up, nothing may stay open.
    print_error(text);
    ::ExitProcess(1);
}

// Everything the running program owns, in the order it is torn down (reverse).
struct Program {
    Win32UiQueue ui;
    Win32DesktopShell desktop{ui};
    WindowsProcessLauncher processes;
    WinHttpClient http;
    WindowsKnownFolders folders;
    ShellOpener opener;
    WindowsSecureRandom random;
    WindowsPortOwnerFinder port_owners;
    std::unique_ptr<WindowsUrlSchemeRegistrar> registrar;
    std::unique_ptr<Win32MainWindow> window;
    std::unique_ptr<webview2::Page> page;
    std::unique_ptr<App> app;
    std::unique_ptr<CommandSurface> commands;
    std::unique_ptr<NotifyIconTray> tray;
};

}

int run_windows_shell(const WindowsShellTestHooks& test_hooks) {
    leave_inherited_console();
    const std::vector<std::string> arguments = command_line_arguments();
    std::error_code ec;
    const std::filesystem::path working_folder = std::filesystem::current_path(ec);

    auto guard_outcome = NamedPipeInstanceGuard::acquire_or_forward(BUNDLE_IDENTIFIER, arguments, working_folder,
                                                                    HANDOVER_LIMIT);
    if (!guard_outcome) {
        print_error(guard_outcome.error());
        return 1;
    }
    if (std::holds_alternative<NamedPipeInstanceGuard::Forwarded>(*guard_outcome)) return 0;
    auto guard = std::move(std::get<std::unique_ptr<NamedPipeInstanceGuard>>(*guard_outcome));
    // Listening at once: a later start during a slow set-up is taken and
    // acknowledged now, and handled once the set-up step has run.
    auto handovers = std::make_shared<StartupHandovers>();
    std::string deaf;
    if (auto listening = guard->listen([handovers](NamedPipeInstanceGuard::Handover handover) {
            handovers->deliver(std::move(handover.arguments));
        });
        !listening) {
        deaf = listening.error();
        print_error(deaf);
    }

    const std::filesystem::path executable = executable_path();
    auto program = std::make_unique<Program>();
    if (!program->ui.valid()) fatal("could not create the UI thread's message window");
    program->registrar = std::make_unique<WindowsUrlSchemeRegistrar>(executable, std::string(PRODUCT_NAME));

    const HICON window_icon = load_icon(::GetSystemMetrics(SM_CXICON));
    program->window = std::make_unique<Win32MainWindow>(window_icon, nullptr);
    if (program->window->handle() == nullptr) fatal(win32::last_error_text("CreateWindowExW (main window)"));
    program->desktop.set_main_window(program->window.get());
    Program* owner = program.get();
    program->page = std::make_unique<webview2::Page>(
        program->window->handle(), [owner](std::move_only_function<void()> fn) { owner->ui.post_to_ui(std::move(fn)); });
    program->window->set_content(program->page->window());
    program->window->set_visibility_handler([owner](bool visible) { owner->page->set_visible(visible); });
    program->app = std::make_unique<App>(AppServices{.events = *program->page,
                                                     .processes = program->processes,
                                                     .http = program->http,
                                                     .folders = program->folders,
                                                     .opener = program->opener,
                                                     .random = program->random,
                                                     .shell = program->desktop,
                                                     .port_owners = &program->port_owners},
                                         build_config(executable));
    program->window->show_and_focus();

    App* app = program->app.get();
    SetupHooks hooks;
    hooks.build_tray = [owner, app]() -> std::expected<void, std::string> {
        auto tray = NotifyIconTray::create(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(ICON_RESOURCE_ID),
                                           [app](std::string_view id) { handle_tray_menu(*app, id); });
        if (!tray) return std::unexpected(tray.error());
        owner->tray = std::move(*tray);
        owner->tray->set_balloon_click_handler([app] { handle_tray_menu(*app, "show"); });
        owner->desktop.set_tray(owner->tray.get());
        return {};
    };
    hooks.attach_close_handler = [owner, app] { owner->window->set_close_handler([app] { handle_window_close(*app); }); };
    hooks.register_url_scheme = [owner] { return owner->registrar->register_scheme(URL_SCHEME); };
    // An opened address starts a new process, which reaches us as a second
    // start; there is no separate notification to subscribe to.
    hooks.launch_urls = launch_addresses(arguments);
    hooks.write_error_line = [](std::string_view line) { write_error_line(line); };
    if (test_hooks.before_setup) test_hooks.before_setup();
    if (auto ready = run_setup(*app, hooks); !ready) fatal(ready.error());
    if (!deaf.empty()) append_log(*app, program_log_entry("error", deaf));
    // This start's addresses went first (in the set-up step); then the
    // starts that came meanwhile, in order; later ones through the UI queue.
    for (const auto& held : handovers->open([owner, app](std::vector<std::string> later) {
             owner->ui.post_to_ui([app, later = std::move(later)] { handle_second_instance(*app, later); });
         })) {
        handle_second_instance(*app, held);
    }

    // Ctrl+Q and Ctrl+W, from the view or from one of our own windows.
    const auto take_window_key = [owner, app](UINT key, LPARAM key_lparam) {
        switch (window_key(key, key_lparam)) {
        case WindowKey::Quit:
            handle_tray_menu(*app, "quit");
            return true;
        case WindowKey::Close:
            // The close button's own way: the window's close handler decides.
            ::PostMessageW(owner->window->handle(), WM_SYSCOMMAND, SC_CLOSE, 0);
            return true;
        case WindowKey::None:
            break;
        }
        return false;
    };
    program->page->set_key_handler(take_window_key);

    // The page last: without a WebView2 Runtime the window says what is
    // missing, and the tray, the server and launch links work as before.
    const auto show_unavailable = [owner](std::string what, webview2::Unavailable cause) {
        owner->window->set_content(webview2::create_unavailable_note(owner->window->handle(), what, cause));
    };
    program->commands = std::make_unique<CommandSurface>(*app);
    if (auto runtime = webview2::Runtime::locate(executable)) {
        std::filesystem::path profile = webview2::local_user_data_folder();
        if (profile.empty()) profile = app->state().data_dir() / "WebView2";
        program->page->start(*runtime, profile, *program->commands, [show_unavailable](std::string what) {
            show_unavailable(std::move(what), webview2::Unavailable::RuntimeFailed);
        });
    } else {
        program->page->close();
        show_unavailable(runtime.error().what, runtime.error().cause);
    }

    MSG message{};
    int exit_code = 0;
    for (;;) {
        const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
        if (got == 0) {
            exit_code = static_cast<int>(message.wParam);
            break;
        }
        if (got < 0) break;
        // With no window of ours focused (the note takes no focus), keys come
        // to the active window as system keys, Alt or not.
        const bool key_down = message.message == WM_KEYDOWN || message.message == WM_SYSKEYDOWN;
        if (key_down && program->window->holds(message.hwnd) &&
            take_window_key(static_cast<UINT>(message.wParam), message.lParam)) {
            continue;
        }
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }

    // The final exit: later starts are no longer taken, nothing posted runs,
    // the server goes with us, the tray icon is removed.
    program->ui.close();
    program->page->close();
    guard.reset();
    on_final_exit(*app);
    (void)app->exit_within(EXIT_TASK_WAIT);
    if (program->tray) program->tray->remove_icon_within(TRAY_REMOVAL_WAIT);
    // The system takes the windows down with the process. Destroying a shown
    // window here would first hide it, which under wine waits for a window
    // manager's answer (2 s without one); and a task that still waits out a
    // request's time limit must not see what it uses destroyed.
    std::fflush(nullptr);
    ::ExitProcess(static_cast<UINT>(exit_code));
}

}
