#include "curl_http_client.h"

#include <curl/curl.h>
#include <memory>
#include <mutex>

namespace tessaro {
namespace {

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Body {
    std::string* bytes;
    std::size_t limit;
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const std::size_t n = size * count;
    // A runaway answer is cut off rather than held in memory.
    if (body->bytes->size() + n > body->limit) return 0;
    body->bytes->append(data, n);
    return n;
}

}

CurlHttpClient::CurlHttpClient() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::expected<HttpResponse, std::string> CurlHttpClient::send(const HttpRequest& request) {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return std::unexpected("could not create an HTTP client");
    CURL* h = curl.get();
    const std::string url = "http://127.0.0.1:" + std::to_string(request.port) + request.path;
    HttpResponse response;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    if (request.header) {
        const std::string line = request.header->first + ": " + request.header->second;
        headers.reset(curl_slist_append(nullptr, line.c_str()));
    }
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
    Body body{&response.body, request.body_limit};
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (request.method == HttpMethod::Post) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
    }
    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) return std::unexpected(curl_easy_strerror(code));
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

}
