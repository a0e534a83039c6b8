#include "win32_main_window.h"

#include "win32_text.h"

#include <optional>
#include <utility>

namespace tessaro {
namespace {

constexpr const wchar_t* WINDOW_CLASS = L"TessaroMainWindow";
constexpr const wchar_t* PLACEHOLDER_CLASS = L"TessaroPagePlaceholder";
constexpr int INITIAL_WIDTH = 1040, INITIAL_HEIGHT = 760;
constexpr int MINIMUM_WIDTH = 760, MINIMUM_HEIGHT = 560;

int scaled(int logical, UINT dpi) {
    return ::MulDiv(logical, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
}

// The outer size whose client area is the given logical size at `dpi`.
SIZE outer_size(int width, int height, UINT dpi) {
    RECT rect{0, 0, scaled(width, dpi), scaled(height, dpi)};
    ::AdjustWindowRectExForDpi(&rect, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
    return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

// What the frame adds to the client area, measured on the window itself
// (themes and wine draw frames that the calculation above does not always
// predict). A minimised window has no client area to measure: the last
// measure at the same DPI holds, or else the calculation.
SIZE frame_of(HWND window, UINT dpi, std::optional<std::pair<UINT, SIZE>>& last) {
    RECT outer{}, client{};
    if (!::IsIconic(window) && ::GetWindowRect(window, &outer) && ::GetClientRect(window, &client)) {
        last = std::pair{dpi, SIZE{(outer.right - outer.left) - client.right, (outer.bottom - outer.top) - client.bottom}};
    }
    if (last && last->first == dpi) return last->second;
    return outer_size(0, 0, dpi);
}

void register_classes(HINSTANCE instance, HICON icon, WNDPROC main_proc, WNDPROC placeholder_proc) {
    WNDCLASSEXW main_class{};
    main_class.cbSize = sizeof main_class;
    main_class.style = CS_HREDRAW | CS_VREDRAW;
    main_class.lpfnWndProc = main_proc;
    main_class.hInstance = instance;
    main_class.hIcon = icon;
    main_class.hIconSm = icon;
    main_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    main_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    main_class.lpszClassName = WINDOW_CLASS;
    ::RegisterClassExW(&main_class);

    WNDCLASSEXW placeholder_class = main_class;
    placeholder_class.lpfnWndProc = placeholder_proc;
    placeholder_class.hIcon = nullptr;
    placeholder_class.hIconSm = nullptr;
    placeholder_class.lpszClassName = PLACEHOLDER_CLASS;
    ::RegisterClassExW(&placeholder_class);
}

}

Win32MainWindow::Win32MainWindow(HICON icon, std::function<void()> on_close) : m_on_close(std::move(on_close)) {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    register_classes(instance, icon, &Win32MainWindow::window_proc, &Win32MainWindow::placeholder_proc);
    const UINT dpi = ::GetDpiForSystem();
    const SIZE size = outer_size(INITIAL_WIDTH, INITIAL_HEIGHT, dpi);
    const std::wstring title = win32::widen("Tessaro \u2014 Server");
    m_window = ::CreateWindowExW(0, WINDOW_CLASS, title.c_str(), WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT,
                                 CW_USEDEFAULT, size.cx, size.cy, nullptr, nullptr, instance, this);
    if (m_window == nullptr) return;
    // The monitor the system chose may have another DPI than the system's,
    // and the frame another size than predicted: size the client area exactly.
    // (wine settles its frame only after a first resize, hence a second try.)
    for (int attempt = 0; attempt < 2; ++attempt) {
        const SIZE resized = outer_size_now(m_window, INITIAL_WIDTH, INITIAL_HEIGHT);
        ::SetWindowPos(m_window, nullptr, 0, 0, resized.cx, resized.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    m_content = ::CreateWindowExW(0, PLACEHOLDER_CLASS, L"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, m_window, nullptr,
                                  instance, nullptr);
    fit_content();
}

Win32MainWindow::~Win32MainWindow() {
    if (m_window != nullptr) {
        ::SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
        ::DestroyWindow(m_window);
    }
}

SIZE Win32MainWindow::outer_size_now(HWND window, int width, int height) {
    const UINT dpi = ::GetDpiForWindow(window);
    const SIZE frame = frame_of(window, dpi, m_frame);
    return SIZE{scaled(width, dpi) + frame.cx, scaled(height, dpi) + frame.cy};
}

void Win32MainWindow::set_content(HWND content) {
    if (m_content != nullptr && m_content != content) ::DestroyWindow(m_content);
    m_content = content;
    if (m_content != nullptr) ::SetParent(m_content, m_window);
    fit_content();
}

void Win32MainWindow::fit_content() {
    if (m_window == nullptr || m_content == nullptr) return;
    RECT client{};
    ::GetClientRect(m_window, &client);
    ::MoveWindow(m_content, 0, 0, client.right, client.bottom, TRUE);
}

void Win32MainWindow::show_and_focus() {
    if (m_window == nullptr) return;
    // Shown as it was: a minimised window is not restored by this step.
    ::ShowWindow(m_window, SW_SHOW);
    ::SetForegroundWindow(m_window);
    ::SetFocus(m_window);
    tell_visibility(!::IsIconic(m_window));
}

void Win32MainWindow::tell_visibility(bool visible) {
    if (m_on_visibility) m_on_visibility(visible);
}

void Win32MainWindow::hide() {
    if (m_window == nullptr) return;
    ::ShowWindow(m_window, SW_HIDE);
    tell_visibility(false);
}

bool Win32MainWindow::in_front() const {
    return m_window != nullptr && ::IsWindowVisible(m_window) && !::IsIconic(m_window) &&
           ::GetForegroundWindow() == m_window;
}

bool Win32MainWindow::holds(HWND window) const {
    return m_window != nullptr && window != nullptr && (window == m_window || ::IsChild(m_window, window));
}

LRESULT CALLBACK Win32MainWindow::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32MainWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case WM_CLOSE:
        // Closing only hides (the handler does); the window lives on.
        if (self != nullptr && self->m_on_close) {
            self->m_on_close();
        } else {
            ::ShowWindow(window, SW_HIDE);
        }
        return 0;
    case WM_GETMINMAXINFO: {
        if (self == nullptr) return ::DefWindowProcW(window, message, wparam, lparam);
        auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
        const SIZE minimum = self->outer_size_now(window, MINIMUM_WIDTH, MINIMUM_HEIGHT);
        limits->ptMinTrackSize = POINT{minimum.cx, minimum.cy};
        return 0;
    }
    case WM_DPICHANGED: {
        const auto* suggested = reinterpret_cast<const RECT*>(lparam);
        ::SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                       suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_SETFOCUS:
        // Activated: the keyboard goes on into the content (the page).
        if (self != nullptr && self->m_content != nullptr) ::SetFocus(self->m_content);
        return 0;
    case WM_MOVE:
        // The content places popups from the window's position: tell it.
        if (self != nullptr && self->m_content != nullptr) ::SendMessageW(self->m_content, WM_MOVE, 0, lparam);
        return 0;
    case WM_SIZE:
        if (self != nullptr) {
            self->fit_content();
            self->tell_visibility(wparam != SIZE_MINIMIZED && ::IsWindowVisible(window));
        }
        return 0;
    default:
        return ::DefWindowProcW(window, message, wparam, lparam);
    }
}

LRESULT CALLBACK Win32MainWindow::placeholder_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message != WM_PAINT) return ::DefWindowProcW(window, message, wparam, lparam);
    PAINTSTRUCT paint{};
    const HDC dc = ::BeginPaint(window, &paint);
    const UINT dpi = ::GetDpiForWindow(window);
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    ::SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi);
    const HFONT font = ::CreateFontIndirectW(&metrics.lfMessageFont);
    const HGDIOBJ previous = ::SelectObject(dc, font);
    RECT client{};
    ::GetClientRect(window, &client);
    // Centred by hand: DT_VCENTER only works on a single line.
    RECT measured = client;
    ::DrawTextW(dc, PAGE_UNAVAILABLE_TEXT, -1, &measured, DT_CENTER | DT_WORDBREAK | DT_CALCRECT);
    const int text_height = measured.bottom - measured.top;
    RECT area = client;
    area.top = (client.bottom - text_height) / 2;
    ::SetBkMode(dc, TRANSPARENT);
    ::SetTextColor(dc, ::GetSysColor(COLOR_WINDOWTEXT));
    ::DrawTextW(dc, PAGE_UNAVAILABLE_TEXT, -1, &area, DT_CENTER | DT_WORDBREAK);
    ::SelectObject(dc, previous);
    ::DeleteObject(font);
    ::EndPaint(window, &paint);
    return 0;
}

}
