#include "winhttp_client.h"

#include "win32_text.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <memory>

namespace tessaro {
namespace {


struct InternetCloser {
    void operator()(void* handle) const { ::WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, InternetCloser>;

std::unexpected<std::string> failed(std::string_view call) {
    return std::unexpected(win32::last_error_text(call));
}

}

WinHttpClient::WinHttpClient()
    : m_session(::WinHttpOpen(L"Tessaro", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)) {}

WinHttpClient::~WinHttpClient() {
    if (m_session != nullptr) ::WinHttpCloseHandle(m_session);
}

std::expected<HttpResponse, std::string> WinHttpClient::send(const HttpRequest& request) {
    if (m_session == nullptr) return std::unexpected("could not create an HTTP client");
    const auto deadline = std::chrono::steady_clock::now() + request.total_timeout;
    const auto remaining_ms = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 1));
    };

    Internet connection(::WinHttpConnect(m_session, L"127.0.0.1", request.port, 0));
    if (!connection) return failed("WinHttpConnect");
    const std::wstring path = win32::widen(request.path);
    Internet handle(::WinHttpOpenRequest(connection.get(), request.method == HttpMethod::Post ? L"POST" : L"GET",
                                         path.c_str(), nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, 0));
    if (!handle) return failed("WinHttpOpenRequest");

    const int total = remaining_ms();
    if (!::WinHttpSetTimeouts(handle.get(), total, total, total, total)) return failed("WinHttpSetTimeouts");
    DWORD receive_limit = static_cast<DWORD>(total);
    if (!::WinHttpSetOption(handle.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &receive_limit, sizeof receive_limit)) {
        return failed("WinHttpSetOption");
    }
    // Only this request's answer is wanted: no redirects to anywhere else.
    DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
    ::WinHttpSetOption(handle.get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects, sizeof no_redirects);

    std::wstring header;
    if (request.header) header = win32::widen(request.header->first + ": " + request.header->second);
    if (!::WinHttpSendRequest(handle.get(), header.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : header.c_str(),
                              header.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
        return failed("WinHttpSendRequest");
    }
    if (!::WinHttpReceiveResponse(handle.get(), nullptr)) return failed("WinHttpReceiveResponse");

    HttpResponse response;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!::WinHttpQueryHeaders(handle.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        return failed("WinHttpQueryHeaders");
    }
    response.status = static_cast<long>(status);
    char buffer[16 * 1024];
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) return std::unexpected("the answer took longer than the time limit");
        // The receive limit shrinks with what is left of the total.
        receive_limit = static_cast<DWORD>(remaining_ms());
        ::WinHttpSetOption(handle.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &receive_limit, sizeof receive_limit);
        DWORD n = 0;
        if (!::WinHttpReadData(handle.get(), buffer, sizeof buffer, &n)) return failed("WinHttpReadData");
        if (n == 0) break;
        // A runaway answer is cut off rather than held in memory.
        if (response.body.size() + n > request.body_limit) return std::unexpected("the answer is too large");
        response.body.append(buffer, n);
    }
    return response;
}

}
