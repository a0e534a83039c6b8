// The single-instance guard against the neighbours it has to live with: a
// pipe someone made first, clients that send nothing or too much, a server
// of another account or session, and second starts that come while the
// first one is still setting up. Real pipes, real tokens, under wine.
#include "constants.h"
#include "instance_identity.h"
#include "named_pipe_instance_guard.h"
#include "startup_handovers.h"
#include "win32_text.h"
#include "windows_platform_helpers.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace tessaro::test {

int squat_on_the_pipe(int argc, wchar_t** argv) {
    // Another program that made Tessaro's pipe first and never answers.
    auto identity = InstanceIdentity::current();
    if (!identity) return 2;
    const std::wstring name = argc >= 3 ? std::wstring(argv[2]) : NamedPipeInstanceGuard::pipe_name(BUNDLE_IDENTIFIER, *identity);
    win32::UniqueHandle pipe(::CreateNamedPipeW(name.c_str(),
                                                PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                                PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
    if (!pipe) return 3;
    std::printf("ready\n");
    std::fflush(stdout);
    // Held until the test closes our input.
    char byte = 0;
    DWORD n = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &n, nullptr) && n == 1) {
    }
    return 0;
}

int start_from_console(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    // Our own streams go to the test; the console is a fresh one of ours.
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    const auto say = [out](const std::string& line) {
        DWORD n = 0;
        ::WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
    };
    const auto await_line = [in] {
        char byte = 0;
        DWORD n = 0;
        while (::ReadFile(in, &byte, 1, &n, nullptr) && n == 1 && byte != '\n') {
        }
    };
    ::FreeConsole();
    if (!::AllocConsole()) return 3;
    static HANDLE delivered = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(
        [](DWORD) -> BOOL {
            ::SetEvent(delivered);
            return TRUE;
        },
        TRUE);
    // Started as from a terminal: a program of the windows subsystem, no
    // streams handed over, so an error line would have to use our console.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION info{};
    std::wstring command = L"\"" + std::wstring(argv[2]) + L"\"";
    if (!::CreateProcessW(argv[2], command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
        return 4;
    }
    ::CloseHandle(info.hThread);
    say("started\n");
    await_line();
    // What closing the terminal does to every process attached to it is a
    // console control event whose default handling ends the process. Wine
    // sends no close event and drops CTRL_BREAK, but delivers CTRL_C the
    // same way to every attached process: it stands in for the close.
    ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    if (::WaitForSingleObject(delivered, 10000) != WAIT_OBJECT_0) {
        say("not delivered\n");
    } else {
        // Delivered to us: a program attached as well ends at the same time.
        say(::WaitForSingleObject(info.hProcess, 2000) == WAIT_OBJECT_0 ? "ended\n" : "running\n");
    }
    ::FreeConsole();
    DWORD code = STILL_ACTIVE;
    if (::WaitForSingleObject(info.hProcess, 120000) == WAIT_OBJECT_0) ::GetExitCodeProcess(info.hProcess, &code);
    ::CloseHandle(info.hProcess);
    say("exit " + std::to_string(code) + "\n");
    return 0;
}

namespace {

using Guard = NamedPipeInstanceGuard;
using namespace std::chrono_literals;

std::string unique_key(std::string_view what) {
    return "com.vormant.tessaro.test." + std::string(what) + "." + std::to_string(::GetCurrentProcessId());
}

InstanceIdentity me() {
    auto identity = InstanceIdentity::current();
    EXPECT_TRUE(identity.has_value()) << identity.error();
    return identity.value_or(InstanceIdentity{});
}

// A primary that records what it is handed.
struct Primary {
    std::unique_ptr<Guard> guard;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Guard::Handover> received;

    explicit Primary(const std::string& key) {
        auto first = Guard::acquire_or_forward(key, {"tessaro.exe"}, "C:\\", 5000ms);
        EXPECT_TRUE(first.has_value()) << first.error();
        if (first && std::holds_alternative<std::unique_ptr<Guard>>(*first)) {
            guard = std::move(std::get<std::unique_ptr<Guard>>(*first));
        }
    }
    std::expected<void, std::string> listen(std::chrono::milliseconds client_limit = Guard::CLIENT_LIMIT) {
        return guard->listen(
            [this](Guard::Handover handover) {
                std::lock_guard lock(mutex);
                received.push_back(std::move(handover));
                arrived.notify_all();
            },
            client_limit);
    }
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, 10s, [&] { return received.size() >= count; });
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return received.size();
    }
};

win32::UniqueHandle connect_raw(const std::wstring& pipe) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        win32::UniqueHandle client(
            ::CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
        if (client) return client;
        ::WaitNamedPipeW(pipe.c_str(), 200);
    }
    return {};
}

// True once the server has let go of a raw client (its end reads as broken).
bool dropped_within(HANDLE client, DWORD limit_ms) {
    const ULONGLONG deadline = ::GetTickCount64() + limit_ms;
    while (::GetTickCount64() < deadline) {
        DWORD available = 0;
        if (!::PeekNamedPipe(client, nullptr, 0, nullptr, &available, nullptr)) return true;
        ::Sleep(20);
    }
    return false;
}

}

TEST(NamedPipeInstanceGuard, ASecondStartHandsItsArgumentsToTheFirst) {
    const std::string key = unique_key("handover");
    Primary primary(key);
    ASSERT_TRUE(primary.guard);
    ASSERT_TRUE(primary.listen().has_value());

    const std::vector<std::string> arguments = {"C:\\Program Files\\Tessaro\\tessaro.exe", "tessaro://start",
                                                "caf\xC3\xA9 \xE2\x82\xAC \"quoted\""};
    for (int start = 0; start < 2; ++start) {
        auto second = Guard::acquire_or_forward(key, arguments, L"D:\\work \u00e9", 5000ms);
        ASSERT_TRUE(second.has_value()) << second.error();
        EXPECT_TRUE(std::holds_alternative<Guard::Forwarded>(*second)) << "a later start is never a primary";
    }
    ASSERT_TRUE(primary.wait_for(2));
    std::lock_guard lock(primary.mutex);
    EXPECT_EQ(primary.received[0].arguments, arguments);
    EXPECT_EQ(primary.received[0].working_folder, "D:\\work \xC3\xA9");
    EXPECT_EQ(primary.received[1].arguments, arguments) << "the guard serves one start after another";
}

TEST(NamedPipeInstanceGuard, NamesComeFromTheAccountsSidAndTheSessionNotItsName) {
    const InstanceIdentity identity = me();
    ASSERT_TRUE(identity.sid_text.starts_with(L"S-1-")) << win32::narrow(identity.sid_text);
    DWORD session = 0;
    ASSERT_TRUE(::ProcessIdToSessionId(::GetCurrentProcessId(), &session));
    const std::wstring suffix = L"." + identity.sid_text + L"." + std::to_wstring(session);
    EXPECT_EQ(Guard::pipe_name("k", identity), L"\\\\.\\pipe\\k" + suffix);
    EXPECT_EQ(Guard::mutex_name("k", identity), L"Local\\k" + suffix);
}

TEST(NamedPipeInstanceGuard, ThePipeIsOpenToThisAccountAndSystemOnly) {
    const std::string key = unique_key("dacl");
    Primary primary(key);
    ASSERT_TRUE(primary.guard);
    ASSERT_TRUE(primary.listen().has_value());
    const InstanceIdentity identity = me();
    win32::UniqueHandle client = connect_raw(Guard::pipe_name(key, identity));
    ASSERT_TRUE(client) << win32::last_error_text("CreateFileW");

    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(::GetSecurityInfo(client.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(dacl, nullptr) << "a null DACL would let everyone in";
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID system = nullptr;
    ASSERT_TRUE(::AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system));
    bool user_allowed = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(::GetAce(dacl, i, &ace));
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        const bool is_user = ::EqualSid(sid, const_cast<unsigned char*>(identity.sid.data()));
        user_allowed = user_allowed || is_user;
        wchar_t* text = nullptr;
        ::ConvertSidToStringSidW(sid, &text);
        EXPECT_TRUE(is_user || ::EqualSid(sid, system)) << "access for " << win32::narrow(text ? text : L"?");
        if (text != nullptr) ::LocalFree(text);
    }
    EXPECT_TRUE(user_allowed);
    ::FreeSid(system);
    ::LocalFree(descriptor);
}

// The hand-off cases: each neighbour is refused or dropped, and a real
// second start afterwards (or meanwhile) still gets through.
TEST(NamedPipeInstanceGuard, HandOffCases) {
    const InstanceIdentity identity = me();
    const std::vector<std::string> start = {"tessaro.exe", "tessaro://start"};

    {
        SCOPED_TRACE("a pipe made first by someone else: the primary says so instead of listening deaf");
        const std::string key = unique_key("squatted");
        win32::UniqueHandle squatter(::CreateNamedPipeW(Guard::pipe_name(key, identity).c_str(), PIPE_ACCESS_DUPLEX,
                                                        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                                        PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
        ASSERT_TRUE(squatter);
        Primary primary(key);
        ASSERT_TRUE(primary.guard) << "the mutex is still ours";
        auto listening = primary.listen();
        ASSERT_FALSE(listening.has_value());
        EXPECT_NE(listening.error().find("another program already holds the hand-over pipe"), std::string::npos)
            << listening.error();
    }
    {
        SCOPED_TRACE("a client that connects and sends nothing holds up no one");
        const std::string key = unique_key("silent");
        Primary primary(key);
        ASSERT_TRUE(primary.guard);
        // A deadline far beyond the test: only serving clients side by side
        // lets the real start through while the silent one is still connected.
        ASSERT_TRUE(primary.listen(60s).has_value());
        win32::UniqueHandle silent = connect_raw(Guard::pipe_name(key, identity));
        ASSERT_TRUE(silent);
        auto sent = Guard::forward(Guard::pipe_name(key, identity), {start, "C:\\"}, 5000ms, identity);
        ASSERT_TRUE(sent.has_value()) << sent.error();
        ASSERT_TRUE(primary.wait_for(1));
        EXPECT_FALSE(dropped_within(silent.get(), 0)) << "the silent client was still connected";
    }
    {
        SCOPED_TRACE("a silent client is dropped at its deadline");
        const std::string key = unique_key("deadline");
        Primary primary(key);
        ASSERT_TRUE(primary.guard);
        ASSERT_TRUE(primary.listen(300ms).has_value());
        win32::UniqueHandle silent = connect_raw(Guard::pipe_name(key, identity));
        ASSERT_TRUE(silent);
        EXPECT_TRUE(dropped_within(silent.get(), 10000));
    }
    {
        SCOPED_TRACE("an oversized message is dropped whole; a later start refuses to send one");
        const std::string key = unique_key("oversized");
        Primary primary(key);
        ASSERT_TRUE(primary.guard);
        ASSERT_TRUE(primary.listen().has_value());
        // A valid hand-over, just too large.
        Guard::Handover big{{"tessaro.exe", std::string(Guard::MAX_MESSAGE_BYTES, 'x')}, "C:\\"};
        const std::string message = Guard::encode(big);
        win32::UniqueHandle raw = connect_raw(Guard::pipe_name(key, identity));
        ASSERT_TRUE(raw);
        win32::UniqueHandle written(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        OVERLAPPED overlapped{};
        overlapped.hEvent = written.get();
        ::WriteFile(raw.get(), message.data(), static_cast<DWORD>(message.size()), nullptr, &overlapped);
        EXPECT_TRUE(dropped_within(raw.get(), 10000));
        ::CancelIoEx(raw.get(), &overlapped);
        DWORD n = 0;
        ::GetOverlappedResult(raw.get(), &overlapped, &n, TRUE);

        auto refused = Guard::forward(Guard::pipe_name(key, identity), big, 5000ms, identity);
        ASSERT_FALSE(refused.has_value());
        EXPECT_TRUE(refused.error().starts_with("the arguments are too long to hand over")) << refused.error();

        auto sent = Guard::forward(Guard::pipe_name(key, identity), {start, "C:\\"}, 5000ms, identity);
        ASSERT_TRUE(sent.has_value()) << sent.error();
        ASSERT_TRUE(primary.wait_for(1));
        EXPECT_EQ(primary.count(), 1u) << "only the valid hand-over arrived";
    }
    {
        SCOPED_TRACE("a server of another session or account gets nothing");
        const std::string key = unique_key("foreign");
        Primary primary(key);
        ASSERT_TRUE(primary.guard);
        ASSERT_TRUE(primary.listen().has_value());
        // Every process under wine runs as one account in one session: the
        // later start plays one of another session, then of another account
        // (SYSTEM's SID), against a real server whose token it reads.
        InstanceIdentity other_session = identity;
        other_session.session += 1;
        InstanceIdentity other_account = identity;
        other_account.sid = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
        other_account.sid_text = L"S-1-5-18";
        for (const InstanceIdentity* as : {&other_session, &other_account}) {
            auto refused = Guard::forward(Guard::pipe_name(key, identity), {start, "C:\\"}, 5000ms, *as);
            ASSERT_FALSE(refused.has_value());
            EXPECT_TRUE(refused.error().starts_with("the hand-over pipe is served by another account or session"))
                << refused.error();
        }
        auto sent = Guard::forward(Guard::pipe_name(key, identity), {start, "C:\\"}, 5000ms, identity);
        ASSERT_TRUE(sent.has_value()) << sent.error();
        ASSERT_TRUE(primary.wait_for(1));
        EXPECT_EQ(primary.count(), 1u) << "nothing was written to the pipe before the check";
    }
}

TEST(NamedPipeInstanceGuard, ASecondStartGivesUpOnAPrimaryThatDoesNotAnswer) {
    // The "primary" owns the mutex and its pipe but never serves it.
    const std::string key = unique_key("silent-primary");
    auto first = Guard::acquire_or_forward(key, {}, "C:\\", 1000ms);
    ASSERT_TRUE(first.has_value() && std::holds_alternative<std::unique_ptr<Guard>>(*first));
    auto second = Guard::acquire_or_forward(key, {"tessaro.exe"}, "C:\\", 1500ms);
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().starts_with("the running Tessaro did not answer: ")) << second.error();
}

TEST(NamedPipeInstanceGuard, HandOverMessagesAreCheckedWhole) {
    const Guard::Handover handover{{"a", "tessaro://show"}, "C:\\x"};
    const auto back = Guard::decode(Guard::encode(handover));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->arguments, handover.arguments);
    EXPECT_EQ(back->working_folder, handover.working_folder);
    for (const char* bad : {"", "{", "[]", R"({"arguments": "tessaro://start"})", R"({"arguments": [1]})"}) {
        EXPECT_FALSE(Guard::decode(bad).has_value()) << bad;
    }
}

TEST(StartupHandovers, KeepsWhatComesDuringSetUpInOrderThenPostsTheRest) {
    StartupHandovers handovers;
    std::vector<std::vector<std::string>> posted;
    std::thread guard_thread([&] {
        handovers.deliver({"a", "tessaro://start"});
        handovers.deliver({"b", "tessaro://show"});
    });
    guard_thread.join();
    const auto kept = handovers.open([&](std::vector<std::string> later) { posted.push_back(std::move(later)); });
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0][0], "a");
    EXPECT_EQ(kept[1][0], "b");
    EXPECT_TRUE(posted.empty()) << "nothing kept is posted as well";
    handovers.deliver({"c"});
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0][0], "c");
}

}
