// Prints who owns a file or folder and who may do what to it, so a test on
// the build machine can check what an installer left: one JSON object with
// the account running this program ("user"), the owner, whether the access
// list is protected from inheritance, and its entries (type, account, access
// mask, inheritance flags), every account as a SID string. Exit 1 when the
// security cannot be read.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(size - 1));
    return out;
}

std::string sid_text(PSID sid) {
    wchar_t* text = nullptr;
    if (sid == nullptr || !::ConvertSidToStringSidW(sid, &text)) return "";
    std::string out = utf8(text);
    ::LocalFree(text);
    return out;
}

std::string current_user() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    std::string out;
    if (::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        out = sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
    }
    ::CloseHandle(token);
    return out;
}

}

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error = ::GetNamedSecurityInfoW(argv[1], SE_FILE_OBJECT,
                                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                                &dacl, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) {
        std::fprintf(stderr, "GetNamedSecurityInfoW: %lu\n", error);
        return 1;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(descriptor, &control, &revision);
    std::string json = "{\"user\": \"" + current_user() + "\", \"owner\": \"" + sid_text(owner) +
                       "\", \"protected\": " + ((control & SE_DACL_PROTECTED) != 0 ? "true" : "false") + ", \"dacl\": ";
    if (dacl == nullptr) {
        json += "null";  // no list at all: everyone may do everything
    } else {
        json += "[";
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            void* ace = nullptr;
            if (!::GetAce(dacl, i, &ace)) continue;
            const auto* header = static_cast<ACE_HEADER*>(ace);
            std::string type = "other";
            PSID sid = nullptr;
            ACCESS_MASK mask = 0;
            if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
                const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
                type = "allow";
                mask = allowed->Mask;
                sid = const_cast<DWORD*>(&allowed->SidStart);
            } else if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
                const auto* denied = static_cast<ACCESS_DENIED_ACE*>(ace);
                type = "deny";
                mask = denied->Mask;
                sid = const_cast<DWORD*>(&denied->SidStart);
            }
            char numbers[64];
            std::snprintf(numbers, sizeof numbers, "%lu, \"flags\": %u", static_cast<unsigned long>(mask),
                          static_cast<unsigned>(header->AceFlags));
            json += std::string(i == 0 ? "" : ", ") + "{\"type\": \"" + type + "\", \"sid\": \"" + sid_text(sid) +
                    "\", \"mask\": " + numbers + "}";
        }
        json += "]";
    }
    json += "}";
    std::printf("%s\n", json.c_str());
    ::LocalFree(descriptor);
    return 0;
}
