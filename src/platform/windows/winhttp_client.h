#pragma once

#include "platform/http_client.h"

namespace tessaro {

// Loopback requests with WinHTTP: no proxy, one session for the program, a
// connection per call. The total time limit bounds connecting, sending and
// waiting for the answer (WinHTTP's own receive-response limit included, the
// one setting that ends a server that accepts and never answers).
class WinHttpClient final : public HttpClient {
public:
    WinHttpClient();
    ~WinHttpClient() override;
    WinHttpClient(const WinHttpClient&) = delete;
    WinHttpClient& operator=(const WinHttpClient&) = delete;

    std::expected<HttpResponse, std::string> send(const HttpRequest& request) override;

private:
    void* m_session = nullptr;  // HINTERNET
};

}
