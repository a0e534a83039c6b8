#include "setup.h"

#include "app.h"
#include "early_start.h"
#include "launch_actions.h"
#include "server_log.h"
#include "settings.h"
#include "supervisor.h"
#include "user_folder.h"

#include <array>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <system_error>
#include <utility>

namespace tessaro {

std::expected<std::string, std::string> make_internal_secret(SecureRandom& random) {
    std::array<std::byte, 24> bytes{};
    if (auto filled = random.fill(bytes); !filled) {
        return std::unexpected("could not draw the internal secret: " + filled.error());
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string secret;
    secret.reserve(48);
    for (const std::byte b : bytes) {
        const auto value = std::to_integer<unsigned>(b);
        secret.push_back(digits[value >> 4]);
        secret.push_back(digits[value & 0x0F]);
    }
    return secret;
}

std::expected<void, std::string> run_setup(App& app, SetupHooks& hooks, EarlyStart* early) {
    // Read once: what an early start read is what the state begins with.
    StartInputs inputs = early != nullptr ? early->inputs : read_start_inputs(app.services().folders);

    auto secret = make_internal_secret(app.services().random);
    if (!secret) return std::unexpected(secret.error());
    const bool autostart = inputs.settings.autostartServer;
    app.register_state(std::make_unique<AppState>(inputs.data_dir, std::move(*secret), std::move(inputs.settings)));

    install_user_folder(app);

    if (hooks.build_tray) {
        if (auto built = hooks.build_tray(); !built) return built;
    }
    if (hooks.attach_close_handler) hooks.attach_close_handler();

    // A server spawned early is recorded here, in the start's place. Its
    // watcher starts when this step ends, so its output, however early it
    // was written, is logged after this step's own entries, as that of a
    // server spawned here is: it writes nothing for tens of milliseconds.
    std::optional<AdoptedServer> adopted;
    if (autostart) {
        std::expected<void, std::string> started;
        if (early != nullptr && early->server) {
            auto taken = supervisor_adopt(app, std::move(*std::exchange(early->server, std::nullopt)));
            if (taken) {
                if (*taken) adopted.emplace(std::move(**taken));
            } else {
                started = std::unexpected(taken.error());
            }
        } else {
            started = supervisor_start(app, build_start_options(app));
        }
        if (!started) {
            append_log(app, program_log_entry("error", "[Server] " + started.error()));
        }
    }

    if (hooks.register_url_scheme) {
        if (auto registered = hooks.register_url_scheme(); !registered) {
            const std::string line = "[DeepLink] could not register tessaro://: " + registered.error();
            if (hooks.write_error_line) {
                hooks.write_error_line(line);
            } else {
                std::fprintf(stderr, "%s\n", line.c_str());
            }
        }
    }
    if (hooks.subscribe_opened_urls) hooks.subscribe_opened_urls();
    if (!hooks.launch_urls.empty()) handle_launch_urls(app, hooks.launch_urls);
    if (adopted) adopted->watch();
    return {};
}

void on_final_exit(App& app) {
    if (!app.has_state()) return;
    app.state().begin_exit();
    supervisor_kill(app.state());
}

}
