#pragma once

#include <objbase.h>

namespace tessaro {

// The UI thread's COM apartment, entered first thing and left at exit. The
// web view's runtime refuses a thread that is not a single-threaded
// apartment (CO_E_NOTINITIALIZED), and ShellExecute expects one with OLE1
// DDE off. Made and destroyed on the UI thread.
class ComApartment {
public:
    ComApartment() : m_entered(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
    ~ComApartment() {
        if (m_entered) ::CoUninitialize();
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

private:
    bool m_entered;
};

}
