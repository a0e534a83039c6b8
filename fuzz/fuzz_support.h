#pragma once

// Shared pieces of the fuzz targets: a way to turn a broken invariant into a
// crash the fuzzer reports, a sandbox folder, and harmless platform services
// for the targets that need an App. The services start no process, open
// nothing and reach no network, so millions of inputs can run through them.

#include "app.h"
#include "platform/desktop_shell.h"
#include "platform/event_sink.h"
#include "platform/http_client.h"
#include "platform/known_folders.h"
#include "platform/opener.h"
#include "platform/process_launcher.h"
#include "platform/secure_random.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace tessaro::fuzz {

// A violated invariant: print what and where, then crash so the input is kept.
[[noreturn]] inline void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "invariant broken at %s:%d: %s\n", file, line, what);
    std::fflush(stderr);
    __builtin_trap();
}

#define FUZZ_CHECK(condition) \
    ((condition) ? (void)0 : ::tessaro::fuzz::fail(#condition, __FILE__, __LINE__))

// One folder per fuzzing process, removed at exit.
class SandboxDir {
public:
    SandboxDir() {
        // Memory-backed when there is such a folder: a file rewritten in
        // place a million times on a disk file system is flushed each time.
        std::error_code ec;
        const std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0
                ? std::filesystem::path("/dev/shm")
                : std::filesystem::temp_directory_path();
        std::string pattern = (base / "tessaro-fuzz-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp", __FILE__, __LINE__);
        m_path = pattern;
    }
    ~SandboxDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    SandboxDir(const SandboxDir&) = delete;
    SandboxDir& operator=(const SandboxDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class NullEventSink final : public EventSink {
public:
    void emit(std::string_view, const Json&) override {}
};

// A child whose event stream ends at once: its watcher task returns without
// logging anything, and the state stays "running" until it is killed.
class InertChild final : public ChildProcess {
public:
    int pid() const override { return 0; }
    std::expected<void, std::string> kill() override { return {}; }
};

class EndedEvents final : public ChildEvents {
public:
    std::optional<ChildEvent> next(std::chrono::milliseconds) override { return std::nullopt; }
};

// Counts spawn requests; either refuses them or hands back an inert child.
class CountingLauncher final : public ProcessLauncher {
public:
    bool refuse = true;
    int spawns = 0;
    std::expected<SpawnedChild, std::string> spawn(const SpawnRequest&) override {
        ++spawns;
        if (refuse) return std::unexpected("spawning is switched off while fuzzing");
        return SpawnedChild{std::make_unique<InertChild>(), std::make_unique<EndedEvents>()};
    }
};

class RefusingHttp final : public HttpClient {
public:
    std::expected<HttpResponse, std::string> send(const HttpRequest&) override {
        return std::unexpected("no network while fuzzing");
    }
};

class FixedFolders final : public KnownFolders {
public:
    std::optional<std::filesystem::path> data;
    std::optional<std::filesystem::path> docs;
    std::optional<std::filesystem::path> application_data() override { return data; }
    std::optional<std::filesystem::path> documents() override { return docs; }
};

class RecordingOpener final : public Opener {
public:
    std::vector<std::string> paths;
    std::vector<std::string> urls;
    std::expected<void, std::string> open_path(const std::filesystem::path& path) override {
        paths.push_back(path.string());
        return {};
    }
    std::expected<void, std::string> open_url(const std::string& url) override {
        urls.push_back(url);
        return {};
    }
};

class ZeroRandom final : public SecureRandom {
public:
    std::expected<void, std::string> fill(std::span<std::byte> out) override {
        for (std::byte& b : out) b = std::byte{0};
        return {};
    }
};

class CountingShell final : public DesktopShell {
public:
    int shows = 0;
    int hides = 0;
    void show_main_window() override { ++shows; }
    void hide_main_window() override { ++hides; }
    void request_exit(int) override {}
    // No child ever runs here, so nothing is posted.
    void run_on_main_thread(std::move_only_function<void()>) override {}
};

// An App over the harmless services, with a server bundle and a "node" file
// in its sandbox so a start request gets as far as the (counting) launcher.
class FuzzApp {
public:
    FuzzApp() {
        namespace fs = std::filesystem;
        const fs::path install = m_dir.path() / "install";
        fs::create_directories(install / "resources" / "server");
        write_bytes(install / "resources" / "server" / "server.cjs", "// not run while fuzzing\n");
        fs::create_directories(install / "bin");
        write_bytes(install / "bin" / "node", "");
        folders.data = m_dir.path() / "data-home";
        folders.docs = m_dir.path() / "Documents";

        AppConfig config;
        config.version = "1.0.0";
        config.resource_dir = install;
        config.fallback_resource_dir = install;
        config.sidecar_dir = install / "bin";
        m_app = std::make_unique<App>(AppServices{events, processes, http, folders, opener, random, shell},
                                      std::move(config));
    }

    // A fresh state (empty log, the given settings) after ending every task of the last one.
    void reset(Settings settings = {}) {
        m_app->shut_down();
        m_app->register_state(std::make_unique<AppState>(data_dir(), "fuzz-secret", std::move(settings)));
        processes.spawns = 0;
        shell.shows = 0;
        shell.hides = 0;
        opener.paths.clear();
        opener.urls.clear();
    }

    App& app() { return *m_app; }
    std::filesystem::path data_dir() const { return m_dir.path() / "data-home" / "com.vormant.tessaro"; }

    NullEventSink events;
    CountingLauncher processes;
    RefusingHttp http;
    FixedFolders folders;
    RecordingOpener opener;
    ZeroRandom random;
    CountingShell shell;

private:
    SandboxDir m_dir;
    std::unique_ptr<App> m_app;  // last, so it ends before the services it uses
};

}
