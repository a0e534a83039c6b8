#include "bridge_protocol.h"

#include "text.h"

#include <array>

namespace tessaro {
namespace {

// Output of the server is stored as valid UTF-8 already; anything else still
// must not throw on its way out.
std::string dump(const Json& value, bool ascii = false) {
    return value.dump(-1, ' ', ascii, Json::error_handler_t::replace);
}

void append_json_string(std::string& out, std::string_view raw) {
    std::string repaired;
    if (!text::is_valid_utf8(raw)) {
        repaired = text::decode_utf8_lossy(raw);
        raw = repaired;
    }
    static constexpr std::array<char, 16> HEX = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                 '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    out += '"';
    std::size_t plain_from = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const auto c = static_cast<unsigned char>(raw[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(raw, plain_from, i - plain_from);
        plain_from = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        }
    }
    out.append(raw, plain_from, raw.size() - plain_from);
    out += '"';
}

}

std::expected<PageCall, std::string> parse_page_call(std::string_view text) {
    Json request = Json::parse(text, nullptr, false);
    if (!request.is_object()) return std::unexpected("invalid call");
    const auto name = request.find("name");
    if (name == request.end() || !name->is_string()) return std::unexpected("invalid call");
    PageCall call;
    call.name = name->get<std::string>();
    // Only the program's own commands exist for the page.
    if (!CommandSurface::is_command(call.name)) return std::unexpected("unknown command: " + call.name);
    const auto args = request.find("args");
    call.args = args != request.end() ? std::move(*args) : Json::object();
    return call;
}

std::string encode_answer(const CommandOutcome& outcome) {
    Json body = Json::object();
    body["ok"] = outcome.ok;
    body["value"] = outcome.value;
    return dump(body);
}

void handle_page_call(CommandSurface& commands, std::string_view text,
                      std::move_only_function<void(std::string answer)> reply) {
    auto call = parse_page_call(text);
    if (!call) {
        reply(encode_answer(CommandOutcome{false, Json(call.error())}));
        return;
    }
    commands.dispatch(call->name, call->args,
                      [reply = std::move(reply)](CommandOutcome outcome) mutable { reply(encode_answer(outcome)); });
}

std::string encode_event(std::string_view name, const Json& payload) {
    return "[" + dump(Json(std::string(name))) + "," + dump(payload) + "]";
}

std::string encode_log_event(const LogEntry& entry) {
    std::string out;
    out.reserve(64 + entry.ts.size() + entry.level.size() + entry.tag.size() + entry.text.size());
    out += R"(["server-log",{"ts":)";
    append_json_string(out, entry.ts);
    out += R"(,"level":)";
    append_json_string(out, entry.level);
    out += R"(,"tag":)";
    append_json_string(out, entry.tag);
    out += R"(,"text":)";
    append_json_string(out, entry.text);
    if (entry.seq != 0) {
        out += R"(,"seq":)";
        out += std::to_string(entry.seq);
    }
    out += "}]";
    return out;
}

std::string join_batch(std::span<const std::string> events) {
    std::size_t size = 2;
    for (const std::string& event : events) size += event.size() + 1;
    std::string batch;
    batch.reserve(size);
    batch += '[';
    for (const std::string& event : events) {
        if (batch.size() > 1) batch += ',';
        batch += event;
    }
    batch += ']';
    return batch;
}

std::string batch_script(std::string_view batch) {
    // An ASCII-only literal: U+2028 and U+2029 end a line in older script
    // engines, and the escaping leaves nothing that could end the string.
    return std::string(PAGE_BATCH_FUNCTION) + "(JSON.parse(" + dump(Json(std::string(batch)), true) + "));void 0";
}

}
