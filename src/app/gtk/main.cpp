// The launcher: the single-instance guard before anything else, so that a
// second start hands its arguments to the running instance in a few
// milliseconds. The primary reads its settings, starts the server when they
// ask for it (the server needs no toolkit, and the toolkit takes most of a
// start), and then loads the desktop shell (window, page, tray) from the
// library installed beside this program, which takes that server over.

#include "command_line_options.h"
#include "constants.h"
#include "early_start.h"
#include "glib_known_folders.h"
#include "linux_process_launcher.h"
#include "linux_secure_random.h"
#include "program_config.h"
#include "shell_entry.h"
#include "unix_socket_instance_guard.h"

#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <dlfcn.h>
#include <malloc.h>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

constexpr const char* SHELL_LIBRARY = "libtessaro-shell.so";

int fail(const std::string& text) {
    std::fprintf(stderr, "tessaro: %s\n", text.c_str());
    return 1;
}

// Options this process answers alone: before the display, the session bus
// or the single-instance guard is touched, so they work without a desktop
// and never reach a running Tessaro.
struct LocalOption {
    std::string_view name;
    std::string_view summary;
    int (*answer)();
};

int print_version();
int print_help();

constexpr LocalOption LOCAL_OPTIONS[] = {
    {"--help", "show this help and exit", print_help},
    {"--version", "show the version and exit", print_version},
};

int print_version() {
    std::printf("%s %s\n", std::string(tessaro::PRODUCT_NAME).c_str(), TESSARO_VERSION);
    return 0;
}

int print_help() {
    std::printf("Usage: tessaro [tessaro://ACTION]\n"
                "       tessaro --restart-server | --quit\n"
                "       tessaro --help | --version\n"
                "Keeps the local rendering server running for the design-tool plugin.\n"
                "A second start hands its arguments to the running Tessaro and ends.\n\n");
    for (const auto& option : tessaro::COMMAND_LINE_OPTIONS) {
        std::printf("  %-18s %s\n", std::string(option.name).c_str(), std::string(option.help).c_str());
    }
    for (const auto& option : LOCAL_OPTIONS) {
        std::printf("  %-18s %s\n", std::string(option.name).c_str(), std::string(option.summary).c_str());
    }
    return 0;
}

const LocalOption* find_local_option(int argc, char** argv) {
    if (argc < 2) return nullptr;
    for (const auto& option : LOCAL_OPTIONS) {
        if (option.name == argv[1]) return &option;
    }
    return nullptr;
}

struct ShellLibrary {
    TessaroShellCreate create = nullptr;
    TessaroShellSecondInstance second_instance = nullptr;
    TessaroShellFinish finish = nullptr;
};

std::expected<ShellLibrary, std::string> load_shell(const std::filesystem::path& dir) {
    const std::string path = (dir / SHELL_LIBRARY).string();
    // Never unloaded: its code runs until the process ends.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return std::unexpected(std::string("could not load the desktop shell: ") + dlerror());
    ShellLibrary shell;
    shell.create = reinterpret_cast<TessaroShellCreate>(dlsym(handle, TESSARO_SHELL_CREATE));
    shell.second_instance = reinterpret_cast<TessaroShellSecondInstance>(dlsym(handle, TESSARO_SHELL_SECOND_INSTANCE));
    shell.finish = reinterpret_cast<TessaroShellFinish>(dlsym(handle, TESSARO_SHELL_FINISH));
    if (shell.create == nullptr || shell.second_instance == nullptr || shell.finish == nullptr) {
        return std::unexpected("the desktop shell at " + path + " lacks its entry points");
    }
    return shell;
}

// Bounds a second start's hand-off over D-Bus, where GLib waits for the
// running instance's answer without a time limit: a primary that is stuck
// or stopped would hold this start forever. Armed until this process knows
// it is the primary; past HANDOFF_TIME_LIMIT it says so and ends the process.
class HandOffWatchdog {
public:
    HandOffWatchdog() : m_thread([this] { watch(); }) {}
    ~HandOffWatchdog() { disarm(); }
    HandOffWatchdog(const HandOffWatchdog&) = delete;
    HandOffWatchdog& operator=(const HandOffWatchdog&) = delete;

    void disarm() {
        {
            std::lock_guard lock(m_mutex);
            m_disarmed = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }

private:
    void watch() {
        std::unique_lock lock(m_mutex);
        if (m_changed.wait_for(lock, tessaro::HANDOFF_TIME_LIMIT, [&] { return m_disarmed; })) return;
        std::fprintf(stderr, "tessaro: %s\n", std::string(tessaro::HANDOFF_NO_ANSWER_TEXT).c_str());
        std::fflush(stderr);
        _exit(1);
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_disarmed = false;
    std::thread m_thread;
};

// Whether a primary owns the application's name on the session bus, asked
// without taking the name: a start that only hands an option over must never
// become the primary, even for a moment.
bool primary_on_bus(GDBusConnection* bus, const std::string& id) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", id.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(std::chrono::milliseconds(tessaro::HANDOFF_TIME_LIMIT).count()), nullptr, nullptr);
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// From the early spawn until the shell has its own handlers: a session's
// SIGTERM, a SIGINT or a SIGHUP ends this process as it would have, and takes
// the early server's process group down first. A SIGKILL leaves that to the
// parent-death signal and the server's systemd scope, as after any start.
std::atomic<pid_t> early_server_group{0};

void end_with_early_server(int signal_number) {
    // Only async-signal-safe calls here. The group's leader is unreaped, so
    // its id names no one else.
    if (const pid_t group = early_server_group.exchange(0); group > 0) ::kill(-group, SIGKILL);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

void watch_signals_for(const tessaro::EarlyStart& early) {
    if (!early.server || !*early.server) return;
    early_server_group.store((*early.server)->child.handle->pid());
    struct sigaction action {};
    action.sa_handler = end_with_early_server;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal_number, &action, nullptr);
}

// The shell's handlers have replaced ours (or nothing is left to end).
void forget_early_server() {
    early_server_group.store(0);
}

}

int main(int argc, char** argv) {
    if (const LocalOption* option = find_local_option(argc, argv)) return option->answer();

    // WebKit's memory pressure monitor wakes every few seconds for the life
    // of the process, even with no page at all; one small local page has no
    // use for it. Set before any thread exists, since setenv is not safe
    // beside a concurrent getenv; only WebKit reads it.
    setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 1);
    // The page's script engine marks with a thread per core by default; for
    // one small page their hand-offs cost more than the marking, and a
    // collection after a flood kept the page busy for a second longer. The
    // web process inherits the setting from us.
    setenv("JSC_numberOfGCMarkers", "1", 1);

    std::error_code ec;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("cannot find the program's own path: " + ec.message());

    const std::vector<std::string_view> given(argv + (argc > 0 ? 1 : 0), argv + argc);
    const tessaro::CommandLineRequest request = tessaro::read_command_line(given);
    if (request.kind == tessaro::CommandLineRequest::Kind::Misuse) {
        std::fprintf(stderr, "tessaro: %s\n", request.misuse.c_str());
        return 2;
    }
    // An option for the running instance rides the ordinary hand-off; with
    // none running it ends here, having started and written nothing.
    const bool option_only = request.kind == tessaro::CommandLineRequest::Kind::Option;

    HandOffWatchdog watchdog;
    const std::string id(tessaro::BUNDLE_IDENTIFIER);
    if (option_only) {
        if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); bus != nullptr) {
            const bool running = primary_on_bus(bus, id);
            g_object_unref(bus);
            if (!running) return 0;
        } else {
            auto forwarded = tessaro::UnixSocketInstanceGuard::forward_if_running(id, argc, argv);
            if (!forwarded) return fail(forwarded.error());
            return 0;
        }
    }
    GApplication* application = g_application_new(id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    GError* error = nullptr;
    if (!g_application_register(application, nullptr, &error)) {
        const std::string why = error != nullptr ? error->message : "unknown error";
        if (error != nullptr) g_error_free(error);
        return fail("could not register the application: " + why);
    }
    if (g_application_get_is_remote(application)) {
        // Sends argv and the working folder to the primary and returns its
        // handler's answer, 0, before anything else of the program exists.
        const int status = g_application_run(application, argc, argv);
        g_object_unref(application);
        return status;
    }
    if (option_only) {
        // The primary ended between the question and the registration.
        g_object_unref(application);
        return 0;
    }

    // Without a session bus every start becomes primary; keep uniqueness
    // through a per-user lock instead.
    std::unique_ptr<tessaro::UnixSocketInstanceGuard> guard;
    if (g_application_get_dbus_connection(application) == nullptr) {
        auto outcome = tessaro::UnixSocketInstanceGuard::acquire_or_forward(id, argc, argv);
        if (!outcome) return fail(outcome.error());
        if (std::holds_alternative<tessaro::UnixSocketInstanceGuard::Forwarded>(*outcome)) return 0;
        guard = std::move(std::get<std::unique_ptr<tessaro::UnixSocketInstanceGuard>>(*outcome));
    }

    // This process is the primary: nothing to hand over any more.
    watchdog.disarm();

    // Two arenas serve our few threads; one per thread and core would keep
    // the peak of each after a flood of output. Set before the first of them.
    mallopt(M_ARENA_MAX, 2);

    // The launcher of every server this process starts; never destroyed, as
    // its thread is the one the servers' parent-death signal follows.
    auto* processes = new tessaro::LinuxProcessLauncher();
    // Only what changes what the server gets comes before its spawn: the
    // data folder, the settings, its secret and the environment. The toolkit,
    // the page engine and the window come after, while the server starts.
    auto early = std::make_unique<tessaro::EarlyStart>([&] {
        tessaro::GlibKnownFolders folders;
        tessaro::LinuxSecureRandom random;
        return tessaro::begin_early_start(tessaro::build_program_config(executable), folders, *processes, random);
    }());
    watch_signals_for(*early);

    auto library = load_shell(executable.parent_path());
    if (!library) {
        forget_early_server();
        early.reset();
        return fail(library.error());
    }
    TessaroShell* shell = library->create(application, executable.c_str(),
                                          TessaroEarlyStart{processes, early.release(), forget_early_server});
    if (shell == nullptr) return 1;
    if (guard) {
        guard->listen([shell, second = library->second_instance](std::vector<std::string> arguments) {
            std::vector<const char*> pointers;
            for (const auto& argument : arguments) pointers.push_back(argument.c_str());
            second(shell, pointers.data(), static_cast<int>(pointers.size()));
        });
    }
    g_application_run(application, argc, argv);
    guard.reset();
    return library->finish(shell);
}
