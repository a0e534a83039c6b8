// settings.json as the user (or a damaged disk) may leave it: any bytes.
//
// Invariants:
// - reading never crashes, and load_settings gives exactly what the text
//   reader gives, or the defaults when it refuses;
// - a file without a repeated key reads the same as its parsed JSON value
//   through the command argument reader;
// - what the program writes is four lines, LF only, valid UTF-8, and reads
//   back equal, both from the text and through a file on disk;
// - a browser path with a control character is never taken: the command
//   argument reader refuses it, the file reader reads it as absent.

#include "display_text.h"
#include "fuzz_support.h"
#include "settings.h"
#include "text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

using namespace tessaro;
using tessaro::fuzz::SandboxDir;

SandboxDir& sandbox() {
    static SandboxDir dir;
    return dir;
}

void check_written_form(const Settings& settings) {
    const std::string written = settings_file_text(settings);
    FUZZ_CHECK(text::is_valid_utf8(written));
    FUZZ_CHECK(std::ranges::count(written, '\n') == 3);
    FUZZ_CHECK(written.find('\r') == std::string::npos);
    FUZZ_CHECK(written.starts_with("{\n  \"browserPath\": "));
    FUZZ_CHECK(written.ends_with(settings.autostartServer ? "\"autostartServer\": true\n}"
                                                          : "\"autostartServer\": false\n}"));

    const auto reread = parse_settings_text(written);
    FUZZ_CHECK(reread.has_value());
    if (settings.browserPath && text::has_control_character(*settings.browserPath)) {
        // Replacement characters do not remove a control character.
        FUZZ_CHECK(!reread->browserPath.has_value());
        FUZZ_CHECK(reread->autostartServer == settings.autostartServer);
    } else if (!settings.browserPath || text::is_valid_utf8(*settings.browserPath)) {
        FUZZ_CHECK(*reread == settings);
    } else {
        // A path that is not UTF-8 is written with replacement characters;
        // it still reads back as a present path with the same flag.
        FUZZ_CHECK(reread->browserPath.has_value());
        FUZZ_CHECK(reread->autostartServer == settings.autostartServer);
    }
    FUZZ_CHECK(to_json(settings).dump(-1, ' ', false, Json::error_handler_t::replace).size() > 0);
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const auto parsed = parse_settings_text(bytes);
    if (parsed) {
        FUZZ_CHECK(text::is_valid_utf8(bytes));
        check_written_form(*parsed);
        if (parsed->browserPath) FUZZ_CHECK(text::is_valid_utf8(*parsed->browserPath));
        if (parsed->browserPath) FUZZ_CHECK(!text::has_control_character(*parsed->browserPath));
    } else {
        FUZZ_CHECK(!parsed.error().empty());
    }

    // The same bytes as a parsed JSON value (the command argument route): it
    // must agree wherever the file rules and the value rules coincide.
    if (text::is_valid_utf8(bytes) && !bytes.starts_with("\xEF\xBB\xBF")) {
        const Json value = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
        if (!value.is_discarded()) {
            const auto from_value = settings_from_json(value);
            if (parsed && from_value) {
                FUZZ_CHECK(*from_value == *parsed);
            } else if (parsed) {
                // The command refuses the path that the file reader drops.
                FUZZ_CHECK(from_value.error() == "browserPath must not contain control characters");
                FUZZ_CHECK(!parsed->browserPath.has_value());
            } else if (from_value) {
                // Only the repeated-key and nesting rules separate the two readers.
                FUZZ_CHECK(parsed.error() == "settings.json names a key twice" ||
                           parsed.error() == "settings.json nests too deeply");
            }
        } else {
            FUZZ_CHECK(!parsed.has_value());
        }
    }

    // The file route, through a real file.
    const std::filesystem::path dir = sandbox().path() / "data";
    std::filesystem::create_directories(dir);
    tessaro::fuzz::write_bytes(dir / SETTINGS_FILE_NAME, bytes);
    const Settings loaded = load_settings(dir);
    FUZZ_CHECK(loaded == parsed.value_or(Settings{}));

    // Round trip of an arbitrary record built from the input: the first byte
    // chooses presence and flag, the rest is the path exactly as given.
    if (!bytes.empty()) {
        Settings made;
        made.autostartServer = (data[0] & 1) != 0;
        if ((data[0] & 2) != 0) made.browserPath = std::string(bytes.substr(1));
        check_written_form(made);
        // The written bytes, through the file reader (not write_settings_file:
        // its flush to disk would slow fuzzing a hundredfold).
        tessaro::fuzz::write_bytes(dir / SETTINGS_FILE_NAME, settings_file_text(made));
        const Settings back = load_settings(dir);
        if (!made.browserPath ||
            (text::is_valid_utf8(*made.browserPath) && !text::has_control_character(*made.browserPath))) {
            FUZZ_CHECK(back == made);
        }
    }
    return 0;
}
