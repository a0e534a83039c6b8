#pragma once

#include "platform/http_client.h"

namespace tessaro {

// libcurl, one easy handle per request, never through a proxy.
class CurlHttpClient final : public HttpClient {
public:
    CurlHttpClient();
    std::expected<HttpResponse, std::string> send(const HttpRequest& request) override;
};

}
