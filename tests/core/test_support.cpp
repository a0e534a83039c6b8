#include "test_support.h"

#include "supervisor.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace tessaro::test {

TempDir::~TempDir() {
    std::error_code ec;
    // Read-only folders made by a test must not stop the clean-up.
    for (auto it = fs::recursive_directory_iterator(m_path, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(m_path, ec);
}

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

void write_file(const fs::path& path, std::string_view contents) {
    fs::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

void RecordingEventSink::emit(std::string_view event, const Json& payload) {
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(RecordedEvent{std::string(event), payload});
    }
    m_changed.notify_all();
}

std::vector<RecordedEvent> RecordingEventSink::events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

std::vector<Json> RecordingEventSink::payloads(std::string_view name) const {
    std::lock_guard lock(m_mutex);
    std::vector<Json> out;
    for (const auto& event : m_events) {
        if (event.name == name) out.push_back(event.payload);
    }
    return out;
}

void RecordingEventSink::clear() {
    std::lock_guard lock(m_mutex);
    m_events.clear();
}

bool RecordingEventSink::wait_for(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                                  std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return pred(m_events); });
}

bool RecordingEventSink::wait_for_event(std::string_view name, const std::function<bool(const Json&)>& pred,
                                        std::chrono::milliseconds timeout) const {
    // Each wake looks only at what arrived since the last one: a flood of
    // events would otherwise cost a rescan of all of them per event.
    std::size_t seen = 0;
    return wait_for(
        [&](const auto& events) {
            if (seen > events.size()) seen = 0;  // cleared meanwhile
            const auto from = events.begin() + static_cast<std::ptrdiff_t>(seen);
            seen = events.size();
            return std::any_of(from, events.end(),
                               [&](const RecordedEvent& event) { return event.name == name && pred(event.payload); });
        },
        timeout);
}

bool RecordingEventSink::wait_for_status(bool running, std::chrono::milliseconds timeout) const {
    return wait_for_event("server-status", [running](const Json& status) { return status["running"] == running; },
                          timeout);
}

bool RecordingEventSink::wait_for_log_text(std::string_view text, std::chrono::milliseconds timeout) const {
    return wait_for_event("server-log", [text](const Json& entry) { return entry["text"] == text; }, timeout);
}

std::expected<void, std::string> RecordingOpener::open_path(const fs::path& path) {
    if (refuse_with) return std::unexpected(*refuse_with);
    opened.push_back(path.string());
    return {};
}

std::expected<void, std::string> RecordingOpener::open_url(const std::string& url) {
    if (refuse_with) return std::unexpected(*refuse_with);
    opened.push_back(url);
    return {};
}

void RecordingShell::show_main_window() {
    std::lock_guard lock(m_mutex);
    ++m_shows;
}

void RecordingShell::hide_main_window() {
    std::lock_guard lock(m_mutex);
    ++m_hides;
}

void RecordingShell::request_exit(int code) {
    {
        std::lock_guard lock(m_mutex);
        m_exit = code;
    }
    m_changed.notify_all();
}

int RecordingShell::shows() const {
    std::lock_guard lock(m_mutex);
    return m_shows;
}

int RecordingShell::hides() const {
    std::lock_guard lock(m_mutex);
    return m_hides;
}

std::optional<int> RecordingShell::exit_code() const {
    std::lock_guard lock(m_mutex);
    return m_exit;
}

bool RecordingShell::wait_for_exit(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_exit.has_value(); });
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

fs::path fixture_path(std::string_view name) {
    return fs::path(TESSARO_TEST_FIXTURES_DIR) / name;
}

TestApp::TestApp() : TestApp(Options{}) {}

TestApp::TestApp(Options options) : m_port(free_port()) {
    const fs::path bin = root() / "bin";
    fs::create_directories(bin);
    if (options.with_node) place_node(bin);
    if (options.with_data_dir) folders.data = root() / "data-home";
    if (options.with_documents) folders.docs = documents();
    fs::create_directories(resources() / "server");
    fs::create_directories(fallback_root() / "resources");
    use_fixture("{}");

    AppConfig config;
    config.version = options.version;
    config.executable_suffix = std::string(EXECUTABLE_SUFFIX);
    config.resource_dir = root() / "install";
    config.fallback_resource_dir = fallback_root();
    config.sidecar_dir = bin;
    config.server_port = m_port;
    HttpClient& client = options.http != nullptr ? *options.http : http;
    m_app = std::make_unique<App>(AppServices{events, processes, client, folders, opener, random, shell, &port_owners},
                                  std::move(config));
}

void TestApp::use_fixture(const std::string& options_js) {
    write_file(resources() / "server" / "server.cjs",
               "require(" + Json(fixture_path("fixture_server.cjs").string()).dump() + ")(" + options_js + ");\n");
}

void TestApp::remove_server_script() {
    fs::remove(resources() / "server" / "server.cjs");
}

void TestApp::setup(SetupHooks hooks) {
    const auto done = run_setup(*m_app, hooks);
    if (!done) std::abort();
}

void TestApp::create_state(Settings settings) {
    fs::create_directories(data_dir());
    m_app->register_state(std::make_unique<AppState>(data_dir(), std::string(48, 'a'), std::move(settings)));
}

bool TestApp::wait_until_healthy(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!check_health(*m_app).is_null()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

}
