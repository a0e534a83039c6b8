#include "instance_identity.h"

#include "unique_handle.h"
#include "win32_text.h"

#include <sddl.h>

#include <utility>

namespace tessaro {
namespace {

using win32::UniqueHandle;

std::expected<InstanceIdentity, std::string> identity_of(HANDLE process, DWORD process_id) {
    HANDLE raw_token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &raw_token)) return std::unexpected(win32::last_error_text("OpenProcessToken"));
    UniqueHandle token(raw_token);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return std::unexpected(win32::last_error_text("GetTokenInformation"));
    std::vector<unsigned char> buffer(size);
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
        return std::unexpected(win32::last_error_text("GetTokenInformation"));
    }
    const PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
    if (!::IsValidSid(sid)) return std::unexpected("the process's token holds no valid user");
    InstanceIdentity identity;
    const auto* bytes = static_cast<const unsigned char*>(sid);
    identity.sid.assign(bytes, bytes + ::GetLengthSid(sid));
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return std::unexpected(win32::last_error_text("ConvertSidToStringSidW"));
    identity.sid_text = text;
    ::LocalFree(text);
    if (!::ProcessIdToSessionId(process_id, &identity.session)) {
        return std::unexpected(win32::last_error_text("ProcessIdToSessionId"));
    }
    return identity;
}

}

std::expected<InstanceIdentity, std::string> InstanceIdentity::current() {
    return identity_of(::GetCurrentProcess(), ::GetCurrentProcessId());
}

std::expected<InstanceIdentity, std::string> InstanceIdentity::of_process(DWORD process_id) {
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
    if (!process) return std::unexpected(win32::last_error_text("OpenProcess"));
    return identity_of(process.get(), process_id);
}

std::wstring InstanceIdentity::name_suffix() const {
    return sid_text + L"." + std::to_wstring(session);
}

std::expected<OwnerOnlySecurity, std::string> OwnerOnlySecurity::make(const InstanceIdentity& identity) {
    // A protected DACL (nothing inherited) with full access for the account
    // and SYSTEM, and nothing for anyone else, Everyone and anonymous included.
    const std::wstring sddl = L"D:P(A;;GA;;;" + identity.sid_text + L")(A;;GA;;;SY)";
    OwnerOnlySecurity security;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &security.m_descriptor,
                                                                nullptr)) {
        return std::unexpected(win32::last_error_text("ConvertStringSecurityDescriptorToSecurityDescriptorW"));
    }
    security.m_attributes.nLength = sizeof security.m_attributes;
    security.m_attributes.lpSecurityDescriptor = security.m_descriptor;
    security.m_attributes.bInheritHandle = FALSE;
    return security;
}

OwnerOnlySecurity::OwnerOnlySecurity(OwnerOnlySecurity&& other) noexcept
    : m_descriptor(std::exchange(other.m_descriptor, nullptr)), m_attributes(other.m_attributes) {
    m_attributes.lpSecurityDescriptor = m_descriptor;
    other.m_attributes.lpSecurityDescriptor = nullptr;
}

OwnerOnlySecurity::~OwnerOnlySecurity() {
    if (m_descriptor != nullptr) ::LocalFree(m_descriptor);
}

}
