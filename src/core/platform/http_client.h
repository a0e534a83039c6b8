#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace tessaro {

enum class HttpMethod { Get, Post };

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::uint16_t port = 0;             // always on 127.0.0.1
    std::string path;                   // "/health"
    std::optional<std::pair<std::string, std::string>> header;
    std::chrono::milliseconds total_timeout{3000};
    // A longer answer fails the request as soon as it is seen to be longer:
    // no more of it is read or kept.
    std::size_t body_limit = 8 * 1024 * 1024;
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

// Requests to the loopback address only. Safe to use from several threads at
// once; every call builds its own connection. Errors (refused, timed out) come
// back as one readable text.
class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual std::expected<HttpResponse, std::string> send(const HttpRequest& request) = 0;
};

}
