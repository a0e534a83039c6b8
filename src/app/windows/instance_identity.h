#pragma once

#include <windows.h>

#include <expected>
#include <string>
#include <vector>

namespace tessaro {

// Who "this user, here" is for the single-instance guard: the account's SID
// (a domain user and a local user of the same name differ, a renamed account
// does not) and the logon session's id (a second sign-in of the same account
// runs its own Tessaro). Kernel object names are built from both, and a
// peer at the other end of the pipe must match both. Plain data, any thread.
struct InstanceIdentity {
    std::vector<unsigned char> sid;  // the binary SID
    std::wstring sid_text;           // "S-1-5-21-…"
    DWORD session = 0;

    // This process's identity; an error when its token cannot be read.
    static std::expected<InstanceIdentity, std::string> current();

    // The identity of another process, read from its token. Fails when the
    // process cannot be opened or its token read (a process of another
    // account, or one that protects itself).
    static std::expected<InstanceIdentity, std::string> of_process(DWORD process_id);

    // "<sid>.<session>": appended to the names of the mutex and the pipe.
    std::wstring name_suffix() const;

    bool same_as(const InstanceIdentity& other) const { return sid == other.sid && session == other.session; }
};

// A security descriptor that gives only `identity`'s account (and SYSTEM) any
// access: the pipe and the mutex are created with it, so no other account
// can open, connect to, or add an instance to them.
class OwnerOnlySecurity {
public:
    static std::expected<OwnerOnlySecurity, std::string> make(const InstanceIdentity& identity);
    ~OwnerOnlySecurity();
    OwnerOnlySecurity(OwnerOnlySecurity&& other) noexcept;
    OwnerOnlySecurity& operator=(OwnerOnlySecurity&&) = delete;
    OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
    OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

    SECURITY_ATTRIBUTES* attributes() { return &m_attributes; }

private:
    OwnerOnlySecurity() = default;
    PSECURITY_DESCRIPTOR m_descriptor = nullptr;  // LocalAlloc'ed
    SECURITY_ATTRIBUTES m_attributes{};
};

}
