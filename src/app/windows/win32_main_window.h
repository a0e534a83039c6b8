#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <utility>

namespace tessaro {

// The window labelled "main": "Tessaro — Server", 1040 x 760 logical pixels
// at first, never smaller than 760 x 560, placed by the system, sized for the
// monitor's DPI and re-sized when it moves to another. Its client area holds
// one content window, stretched over it: for now a native note that the page
// is not available in this build, later the page host.
class Win32MainWindow {
public:
    // `on_close` runs on a close request instead of destroying the window.
    Win32MainWindow(HICON icon, std::function<void()> on_close);
    ~Win32MainWindow();
    Win32MainWindow(const Win32MainWindow&) = delete;
    Win32MainWindow& operator=(const Win32MainWindow&) = delete;

    HWND handle() const { return m_window; }
    HWND content() const { return m_content; }
    // Takes over the client area (the page host); the previous content is destroyed.
    void set_content(HWND content);
    void set_close_handler(std::function<void()> on_close) { m_on_close = std::move(on_close); }
    // Told when the window is shown or hidden (minimised counts as hidden).
    void set_visibility_handler(std::function<void(bool visible)> on_visibility) {
        m_on_visibility = std::move(on_visibility);
    }

    void show_and_focus();
    void hide();
    // Shown, not minimised, and the window the user works in now.
    bool in_front() const;
    // The window itself or one inside it (the content, the page host).
    bool holds(HWND window) const;

private:
    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    static LRESULT CALLBACK placeholder_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    void fit_content();
    void tell_visibility(bool visible);
    // The outer size whose client area is the given logical size, now.
    SIZE outer_size_now(HWND window, int width, int height);

    HWND m_window = nullptr;
    HWND m_content = nullptr;
    // What the frame adds to the client area, last measured, and at which DPI.
    std::optional<std::pair<UINT, SIZE>> m_frame;
    std::function<void()> m_on_close;
    std::function<void(bool)> m_on_visibility;
};

// The note shown where the page will be.
inline constexpr const wchar_t* PAGE_UNAVAILABLE_TEXT =
    L"The control page is not available in this build of Tessaro.\n"
    L"The rendering server and the tray menu work as usual.";

}
