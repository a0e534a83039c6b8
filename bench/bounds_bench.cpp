// Inputs from outside that used to be taken whole, before and after their
// bounds, side by side in one run: a 3 GiB sparse settings.json read at
// start-up, and 1000 server lines of 16,000 control bytes kept in the log and
// answered to get_logs. "before" is the former way, kept here: the file read
// whole, the cleaned text kept whole. Prints figures; asserts nothing.
// Linux only (peak memory from getrusage, sparse files).
#include "constants.h"
#include "display_text.h"
#include "file_io.h"
#include "json.h"
#include "log_buffer.h"
#include "log_entry.h"
#include "settings.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace tessaro;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long peak_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

struct Figure {
    double ms = 0;
    long peak_mib = 0;
};

// Each measure in a child of its own, so one's peak memory is not the other's.
template <typename F>
Figure in_a_child(F&& work) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) std::abort();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        const long before = peak_kib();
        const auto start = Clock::now();
        work();
        Figure f{ms_since(start), (peak_kib() - before) / 1024};
        (void)!::write(pipe_ends[1], &f, sizeof f);
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    Figure f;
    (void)!::read(pipe_ends[0], &f, sizeof f);
    ::close(pipe_ends[0]);
    ::waitpid(child, nullptr, 0);
    return f;
}

// The former reader of settings.json: the whole file (no bound), then the parse.
Settings load_settings_whole(const fs::path& data_dir) {
    const auto contents = read_whole_file(data_dir / SETTINGS_FILE_NAME, std::numeric_limits<std::size_t>::max() - 1);
    if (!contents) return {};
    return parse_settings_text(*contents).value_or(Settings{});
}

std::size_t answer_size(const LogBuffer& log) {
    Json entries = Json::array();
    for (const LogEntry& entry : log.snapshot()) entries.push_back(to_json(entry));
    return entries.dump().size();
}

}

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("tessaro-bounds-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
        std::ofstream(dir / SETTINGS_FILE_NAME) << "{\"autostartServer\": false}";
    }
    fs::resize_file(dir / SETTINGS_FILE_NAME, 3ull * 1024 * 1024 * 1024);

    std::printf("settings.json of 3 GiB (sparse) at start-up        %12s %12s\n", "before", "after");
    const Figure whole = in_a_child([&] { (void)load_settings_whole(dir); });
    const Figure bounded = in_a_child([&] { (void)load_settings(dir); });
    std::printf("  load time                                          %9.1f ms %9.1f ms\n", whole.ms, bounded.ms);
    std::printf("  peak memory added                                  %8ld MiB %8ld MiB\n", whole.peak_mib, bounded.peak_mib);
    fs::remove_all(dir);

    const std::string line(16000, '\x01');
    std::printf("\n1000 lines of 16,000 control bytes in the log       %12s %12s\n", "before", "after");
    for (const bool bounded_text : {false, true}) {
        LogBuffer log(LOG_CAPACITY);
        std::size_t stored = 0;
        const auto start = Clock::now();
        for (int i = 0; i < 1000; ++i) {
            LogEntry entry = make_log_entry(line, false);
            if (!bounded_text) entry.text = text::clean_for_display(line);  // the cleaned text kept whole
            stored += entry.text.size();
            log.append(std::move(entry));
        }
        const double ingest_ms = ms_since(start);
        const auto answer_start = Clock::now();
        const std::size_t answered = answer_size(log);
        const double answer_ms = ms_since(answer_start);
        std::printf("  %s: text kept %6.1f MB, ingest %7.1f ms, get_logs answer %6.1f MB in %7.1f ms\n",
                    bounded_text ? "after " : "before", static_cast<double>(stored) / 1e6, ingest_ms,
                    static_cast<double>(answered) / 1e6, answer_ms);
    }
    return 0;
}
