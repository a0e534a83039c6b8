#include "page_assets.h"

#include <algorithm>
#include <array>
#include <vector>

namespace tessaro {

std::string_view page_content_type(std::string_view path) {
    if (path.ends_with(".html")) return "text/html; charset=utf-8";
    if (path.ends_with(".css")) return "text/css; charset=utf-8";
    if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
    if (path.ends_with(".json")) return "application/json";
    if (path.ends_with(".png")) return "image/png";
    if (path.ends_with(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

std::optional<std::string> page_asset_key(std::string_view path) {
    if (path.empty() || path == "/") return "/index.html";
    // Whatever a lookup would make of them, these are not page files.
    if (path.front() != '/' || path.find("/..") != std::string_view::npos ||
        path.find('\\') != std::string_view::npos || path.find('%') != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(path);
}

std::string asset_not_found(std::string_view path) {
    return "asset not found: " + std::string(path);
}

namespace {

constexpr std::array<std::string_view, 13> GENERIC_FAMILIES = {
    "serif",     "sans-serif", "monospace",  "cursive",       "fantasy", "system-ui", "ui-serif",
    "ui-sans-serif", "ui-monospace", "ui-rounded", "math", "emoji", "fangsong"};

// CSS's white space, not Unicode's (text.h's trim): a no-break space is part
// of a family name.
constexpr std::string_view SPACES = " \t\r\n\f";

std::string_view trim_css_space(std::string_view text) {
    const auto first = text.find_first_not_of(SPACES);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(SPACES) - first + 1);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

// Items of a comma-separated list, split outside quotes; nothing when the
// list is not one the narrowing understands (functions, escapes, comments,
// an open quote).
std::optional<std::vector<std::string_view>> split_families(std::string_view value) {
    if (value.find_first_of("()\\") != std::string_view::npos || value.find("/*") != std::string_view::npos) {
        return std::nullopt;
    }
    std::vector<std::string_view> items;
    char quote = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == ',') {
            items.push_back(trim_css_space(value.substr(start, i - start)));
            start = i + 1;
        }
    }
    if (quote != 0) return std::nullopt;
    items.push_back(trim_css_space(value.substr(start)));
    if (std::ranges::any_of(items, [](std::string_view item) { return item.empty(); })) return std::nullopt;
    return items;
}

// Whether one item of a family list stays: generic families and engine
// keywords always, a named family (quoted, or unquoted words) if available.
bool keeps(std::string_view item, const FontFamilyTest& available) {
    if (item.front() == '"' || item.front() == '\'') {
        if (item.size() < 2 || item.back() != item.front()) return true;
        return available(item.substr(1, item.size() - 2));
    }
    if (item.starts_with("-webkit-")) return true;
    if (std::ranges::any_of(GENERIC_FAMILIES, [&](std::string_view g) { return equal_ignoring_ascii_case(item, g); })) {
        return true;
    }
    // Unquoted words name one family with single spaces between them.
    std::string name;
    for (std::size_t i = 0; i < item.size();) {
        const auto end = item.find_first_of(SPACES, i);
        const auto word = item.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        if (!name.empty()) name += ' ';
        name += word;
        if (end == std::string_view::npos) break;
        i = item.find_first_not_of(SPACES, end);
    }
    return available(name);
}

std::optional<std::string> narrowed(std::string_view value, const FontFamilyTest& available) {
    const auto items = split_families(value);
    if (!items) return std::nullopt;
    std::string out;
    for (const auto item : *items) {
        if (!keeps(item, available)) continue;
        if (!out.empty()) out += ", ";
        out += item;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}

std::string narrow_font_stacks(std::string_view css, const FontFamilyTest& available) {
    constexpr std::string_view PREFIX = "--font-";
    std::string out;
    out.reserve(css.size());
    std::size_t copied = 0;
    for (std::size_t at = css.find(PREFIX); at != std::string_view::npos; at = css.find(PREFIX, at + 1)) {
        // A declaration opens the text or a block, or follows another one.
        if (at != 0) {
            const auto before = css.find_last_not_of(SPACES, at - 1);
            if (before != std::string_view::npos && css[before] != '{' && css[before] != ';') continue;
        }
        std::size_t name_end = at + PREFIX.size();
        while (name_end < css.size() && is_name_char(css[name_end])) ++name_end;
        const auto colon = css.find_first_not_of(SPACES, name_end);
        if (colon == std::string_view::npos || css[colon] != ':') continue;
        const auto value_end = css.find_first_of(";}", colon + 1);
        if (value_end == std::string_view::npos) break;
        const auto value = trim_css_space(css.substr(colon + 1, value_end - colon - 1));
        if (value.empty()) continue;
        const auto replacement = narrowed(value, available);
        if (!replacement) continue;
        const auto value_at = static_cast<std::size_t>(value.data() - css.data());
        out.append(css.substr(copied, value_at - copied));
        out += *replacement;
        copied = value_at + value.size();
        at = value_end;
    }
    out.append(css.substr(copied));
    return out;
}

}
