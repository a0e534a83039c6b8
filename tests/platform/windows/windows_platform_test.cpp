// The Windows platform layer against the real system (wine here): node.exe
// children in a job object, WinHTTP on loopback, the registry, known folders,
// the opener, the random source, and the Windows side of the core's files.
#include "atomic_file.h"
#include "port_owner.h"
#include "test_support.h"
#include "text.h"
#include "win32_text.h"
#include "windows/shell_opener.h"
#include "windows/windows_port_owner_finder.h"
#include "windows/windows_known_folders.h"
#include "windows/windows_process_launcher.h"
#include "windows/windows_secure_random.h"
#include "windows/windows_url_scheme_registrar.h"
#include "windows/winhttp_client.h"
#include "windows_platform_helpers.h"

#include <winsock2.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cwctype>
#include <fstream>
#include <iostream>
#include <thread>

namespace tessaro::test {

namespace {

SpawnRequest spawn_request(fs::path program, std::vector<std::string> arguments = {},
                           std::vector<std::pair<std::string, std::string>> environment = {}) {
    SpawnRequest request;
    request.program = std::move(program);
    request.arguments = std::move(arguments);
    request.environment_additions = std::move(environment);
    return request;
}

HttpRequest http_request(HttpMethod method, std::uint16_t port, std::string path,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    HttpRequest request;
    request.method = method;
    request.port = port;
    request.path = std::move(path);
    request.total_timeout = limit;
    return request;
}

}

// ---------------------------------------------------------------------------
// Helper processes (see test_main.cpp)

int hold_a_child(int argc, wchar_t** argv) {
    if (argc < 4) return 2;
    WindowsProcessLauncher launcher;
    auto child = launcher.spawn(spawn_request(argv[2], {win32::narrow(argv[3])}));
    if (!child) {
        std::fprintf(stderr, "%s\n", child.error().c_str());
        return 3;
    }
    std::printf("%d\n", child->handle->pid());
    std::fflush(stdout);
    ::Sleep(INFINITE);
    return 0;
}

int record_arguments(int argc, wchar_t** argv) {
    if (argc < 4) return 2;
    {
        std::ofstream out(fs::path(argv[2]), std::ios::binary);
        for (int i = 4; i < argc; ++i) out << win32::narrow(argv[i]) << "\n";
    }
    const HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]);
    if (event != nullptr) {
        ::SetEvent(event);
        ::CloseHandle(event);
    }
    return 0;
}

int dump_environment() {
    wchar_t* block = ::GetEnvironmentStringsW();
    std::string out;
    for (const wchar_t* entry = block; entry != nullptr && *entry != L'\0';) {
        const std::wstring_view variable(entry);
        entry += variable.size() + 1;
        out += win32::narrow(variable) + "\n";
    }
    if (block != nullptr) ::FreeEnvironmentStringsW(block);
    ::_setmode(::_fileno(stdout), _O_BINARY);  // "\n", not "\r\n"
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

namespace {

fs::path this_program() {
    std::wstring buffer(32768, L'\0');
    buffer.resize(::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())));
    return buffer;
}

const fs::path NODE = TESSARO_TEST_NODE_EXECUTABLE_FOR_PLATFORM;

struct Finished {
    std::string out;
    std::string err;
    std::optional<int> exit_code;
    std::vector<std::string> errors;
};

// Reads a child's events up to its termination report.
Finished read_to_end(ChildEvents& events) {
    Finished finished;
    while (auto event = events.next(std::chrono::milliseconds(30000))) {
        if (auto* chunk = std::get_if<OutputChunk>(&*event)) {
            (chunk->stream == OutputStream::Stdout ? finished.out : finished.err) += chunk->bytes;
        } else if (auto* report = std::get_if<ChildErrorReport>(&*event)) {
            finished.errors.push_back(report->text);
        } else if (auto* ended = std::get_if<ChildTerminated>(&*event)) {
            finished.exit_code = ended->exit_code;
        } else {
            ADD_FAILURE() << "the child said nothing for 30 s";
            break;
        }
    }
    return finished;
}

bool process_ends_within(DWORD pid, DWORD limit_ms) {
    const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return true;  // already gone
    const bool ended = ::WaitForSingleObject(process, limit_ms) == WAIT_OBJECT_0;
    ::CloseHandle(process);
    return ended;
}

}

// ---------------------------------------------------------------------------
// Child processes

TEST(WindowsProcessLauncher, ArgumentsOutputStreamsAndExitCodeArriveUnchanged) {
    WindowsProcessLauncher launcher;
    // Quoting cases of the C runtime's splitting rules, and text beyond ASCII.
    const std::vector<std::string> arguments = {
        "plain", "two words", "", "say \"hi\"", "C:\\ends\\with\\", "back\\\\\"quote", "\xC3\xBCn\xC3\xAF\xE2\x82\xAC"};
    SpawnRequest request = spawn_request(NODE, {"-e",
                                                "process.stdout.write(JSON.stringify(process.argv.slice(1)));"
                                                "process.stderr.write('to stderr');process.exitCode=7"});
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    auto child = launcher.spawn(request);
    ASSERT_TRUE(child.has_value()) << child.error();
    const Finished finished = read_to_end(*child->events);
    EXPECT_EQ(Json::parse(finished.out), Json(arguments));
    EXPECT_EQ(finished.err, "to stderr");
    EXPECT_EQ(finished.exit_code, 7);
    EXPECT_TRUE(finished.errors.empty());
}

TEST(WindowsProcessLauncher, AdditionsReplaceInheritedVariablesWhateverTheirCase) {
    ::SetEnvironmentVariableW(L"TESSARO_TEST_VARIABLE", L"inherited");
    ::SetEnvironmentVariableW(L"TESSARO_TEST_KEPT", L"kept");
    WindowsProcessLauncher launcher;
    auto child = launcher.spawn(spawn_request(
        NODE,
        {"-e", "const e=Object.keys(process.env).filter(k=>k.toUpperCase().startsWith('TESSARO_TEST_'))"
               ".sort().map(k=>k+'='+process.env[k]);process.stdout.write(JSON.stringify(e))"},
        {{"tessaro_test_variable", "added \xE2\x82\xAC"}}));
    ASSERT_TRUE(child.has_value()) << child.error();
    const Finished finished = read_to_end(*child->events);
    EXPECT_EQ(Json::parse(finished.out), Json({"TESSARO_TEST_KEPT=kept", "tessaro_test_variable=added \xE2\x82\xAC"}));
}

TEST(WindowsProcessLauncher, TheEnvironmentBlockIsSortedByNameAsTheSystemSortsIt) {
    // Inherited variables and additions in no order, in both cases, and '_',
    // which the system's upper-case order puts after the letters.
    ::SetEnvironmentVariableW(L"tessaro_test_inherited", L"i");
    WindowsProcessLauncher launcher;
    auto child = launcher.spawn(spawn_request(this_program(), {win32::narrow(DUMP_ENVIRONMENT)},
                                              {{"ZZ_TESSARO_LAST", "z"}, {"_TESSARO_UNDERSCORE", "u"},
                                               {"aa_tessaro_first", "a"}, {"Mm_Tessaro_Middle", "\xE2\x82\xAC"}}));
    ASSERT_TRUE(child.has_value()) << child.error();
    const Finished finished = read_to_end(*child->events);
    ASSERT_EQ(finished.exit_code, 0);

    std::vector<std::wstring> names;
    std::string all;
    for (std::size_t at = 0; at < finished.out.size();) {
        const std::size_t end = finished.out.find('\n', at);
        const std::string line = finished.out.substr(at, end - at);
        at = end == std::string::npos ? finished.out.size() : end + 1;
        const std::wstring entry = win32::widen(line);
        names.push_back(entry.substr(0, entry.find(L'=', 1)));
        all += line + "\n";
    }
    for (const char* expected : {"ZZ_TESSARO_LAST=z\n", "_TESSARO_UNDERSCORE=u\n", "aa_tessaro_first=a\n",
                                 "Mm_Tessaro_Middle=\xE2\x82\xAC\n", "tessaro_test_inherited=i\n"}) {
        EXPECT_NE(all.find(expected), std::string::npos) << expected << " in\n" << all;
    }
    // wine sets variables of its own in every new process, after the block
    // it was given (WINE..., SystemDrive, SystemRoot): those are not ours to order.
    std::erase_if(names, [](const std::wstring& name) {
        return ::CompareStringOrdinal(name.data(), std::min<int>(4, static_cast<int>(name.size())), L"WINE", 4, TRUE) ==
                   CSTR_EQUAL ||
               ::CompareStringOrdinal(name.data(), -1, L"SystemDrive", -1, TRUE) == CSTR_EQUAL ||
               ::CompareStringOrdinal(name.data(), -1, L"SystemRoot", -1, TRUE) == CSTR_EQUAL;
    });
    for (std::size_t i = 1; i < names.size(); ++i) {
        const std::wstring& a = names[i - 1];
        const std::wstring& b = names[i];
        EXPECT_NE(::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE),
                  CSTR_GREATER_THAN)
            << win32::narrow(a) << " before " << win32::narrow(b) << " in\n" << all;
    }
}

TEST(WindowsProcessLauncher, AKilledChildHasNoExitCodeAndAMissingProgramIsAnError) {
    WindowsProcessLauncher launcher;
    auto child = launcher.spawn(spawn_request(NODE, {"-e", "console.log('up');setInterval(()=>{},1000)"}));
    ASSERT_TRUE(child.has_value()) << child.error();
    // Wait for the child to be running: its first line.
    std::string out;
    while (out.find("up") == std::string::npos) {
        auto event = child->events->next(std::chrono::milliseconds(30000));
        ASSERT_TRUE(event.has_value());
        auto* chunk = std::get_if<OutputChunk>(&*event);
        ASSERT_NE(chunk, nullptr) << "no output from the child";
        out += chunk->bytes;
    }
    ASSERT_TRUE(child->handle->kill().has_value());
    EXPECT_EQ(read_to_end(*child->events).exit_code, std::nullopt);
    EXPECT_TRUE(child->handle->kill().has_value()) << "killing an ended child is no error";

    auto missing = launcher.spawn(spawn_request(NODE.parent_path() / "no-such-node.exe"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().starts_with("CreateProcessW: ")) << missing.error();
    EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

TEST(WindowsProcessLauncher, AKilledParentTakesItsServerWithIt) {
    // The parent is this test program in its helper role, started through the
    // launcher under test; its child is a real node.exe server.
    TempDir dir;
    const fs::path script = dir.path() / "server.cjs";
    write_file(script, "require('http').createServer(()=>{}).listen(0);setInterval(()=>{},1000);");
    WindowsProcessLauncher launcher;
    auto parent = launcher.spawn(spawn_request(
        this_program(), {win32::narrow(HOLD_A_CHILD), text::path_to_display(NODE), text::path_to_display(script)}));
    ASSERT_TRUE(parent.has_value()) << parent.error();
    std::string out;
    while (out.find('\n') == std::string::npos) {
        auto event = parent->events->next(std::chrono::milliseconds(30000));
        ASSERT_TRUE(event.has_value());
        if (auto* chunk = std::get_if<OutputChunk>(&*event)) out += chunk->bytes;
        ASSERT_FALSE(std::holds_alternative<ChildTerminated>(*event)) << "the parent ended early";
        ASSERT_FALSE(std::holds_alternative<ChildIdle>(*event)) << "the parent never named its child";
    }
    const DWORD server_pid = static_cast<DWORD>(std::stoul(out));
    ASSERT_FALSE(process_ends_within(server_pid, 0)) << "the server runs";
    ASSERT_TRUE(parent->handle->kill().has_value());
    EXPECT_TRUE(process_ends_within(server_pid, 10000)) << "no server outlives its parent";
}

TEST(WindowsProcessLauncher, WhatTheServerStartedEndsWithItWhenKilledOrStopped) {
    // The server starts a detached process of its own (as a browser would
    // be), then waits: for a kill, or for a request that makes it exit 0.
    TempDir dir;
    const fs::path script = dir.path() / "server.cjs";
    write_file(script,
               "const g=require('child_process').spawn(process.execPath,['-e','setInterval(()=>{},1000)'],"
               "{detached:true,stdio:'ignore'});"
               "const s=require('http').createServer((q,r)=>{r.end();setImmediate(()=>process.exit(0))})"
               ".listen(0,'127.0.0.1',()=>console.log(g.pid+' '+s.address().port));");
    struct Case {
        const char* name;
        bool kill;  // or the server's own orderly exit
    };
    for (const Case c : {Case{"kill", true}, Case{"orderly stop", false}}) {
        WindowsProcessLauncher launcher;
        auto child = launcher.spawn(spawn_request(NODE, {text::path_to_display(script)}));
        ASSERT_TRUE(child.has_value()) << child.error();
        std::string out;
        while (out.find('\n') == std::string::npos) {
            auto event = child->events->next(std::chrono::milliseconds(30000));
            ASSERT_TRUE(event.has_value() && std::holds_alternative<OutputChunk>(*event)) << c.name << ": no first line";
            out += std::get<OutputChunk>(*event).bytes;
        }
        const DWORD grandchild = static_cast<DWORD>(std::stoul(out));
        const auto port = static_cast<std::uint16_t>(std::stoul(out.substr(out.find(' ') + 1)));
        ASSERT_FALSE(process_ends_within(grandchild, 0)) << c.name << ": the server's own child runs";

        if (c.kill) {
            ASSERT_TRUE(child->handle->kill().has_value());
        } else {
            WinHttpClient http;
            ASSERT_TRUE(http.send(http_request(HttpMethod::Post, port, "/internal/shutdown")).has_value());
        }
        EXPECT_EQ(read_to_end(*child->events).exit_code, c.kill ? std::nullopt : std::optional<int>(0)) << c.name;
        // The handle is still held, and the launcher lives on.
        EXPECT_TRUE(process_ends_within(grandchild, 10000)) << c.name << ": the server's child outlived it";
        if (!process_ends_within(grandchild, 0)) {
            const HANDLE left = ::OpenProcess(PROCESS_TERMINATE, FALSE, grandchild);
            if (left != nullptr) {
                ::TerminateProcess(left, 1);
                ::CloseHandle(left);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// HTTP

namespace {

// A loopback listener that accepts connections and never answers.
class SilentServer {
public:
    SilentServer() {
        WSADATA data{};
        ::WSAStartup(MAKEWORD(2, 2), &data);
        m_socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_socket, 8);
        int length = sizeof address;
        ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~SilentServer() { ::closesocket(m_socket); }
    std::uint16_t port() const { return m_port; }

private:
    SOCKET m_socket = INVALID_SOCKET;
    std::uint16_t m_port = 0;
};

}

TEST(WinHttpClient, RefusedAndSilentServersAreErrorsWithinTheLimit) {
    WinHttpClient http;
    const auto refused = http.send(http_request(HttpMethod::Get, free_port(), "/health"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("(os error "), std::string::npos) << refused.error();

    // The receive-response limit is what ends this one; the exact code differs
    // between Windows (12002) and wine, so only the failure is checked.
    SilentServer silent;
    const auto answer = http.send(http_request(HttpMethod::Get, silent.port(), "/health", std::chrono::milliseconds(700)));
    EXPECT_FALSE(answer.has_value());
}

TEST(WinHttpClient, SendsTheHeaderAndReadsTheAnswer) {
    TempDir dir;
    const std::uint16_t port = free_port();
    write_file(dir.path() / "echo.cjs",
               "require('http').createServer((q,r)=>{r.writeHead(201);r.end(JSON.stringify({m:q.method,u:q.url,"
               "s:q.headers['x-kvx-secret']||null}))}).listen(" + std::to_string(port) + ",'127.0.0.1',()=>console.log('ready'))");
    WindowsProcessLauncher launcher;
    auto server = launcher.spawn(spawn_request(NODE, {text::path_to_display(dir.path() / "echo.cjs")}));
    ASSERT_TRUE(server.has_value()) << server.error();
    std::string out;
    while (out.find("ready") == std::string::npos) {
        auto event = server->events->next(std::chrono::milliseconds(30000));
        ASSERT_TRUE(event.has_value() && std::holds_alternative<OutputChunk>(*event)) << "the echo server did not start";
        out += std::get<OutputChunk>(*event).bytes;
    }
    WinHttpClient http;
    HttpRequest request = http_request(HttpMethod::Post, port, "/internal/shutdown");
    request.header = std::pair{std::string("x-kvx-secret"), std::string("abc")};
    const auto answer = http.send(request);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->status, 201);
    EXPECT_EQ(Json::parse(answer->body), Json({{"m", "POST"}, {"u", "/internal/shutdown"}, {"s", "abc"}}));
    (void)server->handle->kill();
}

// ---------------------------------------------------------------------------
// The holder of a port

// A listener of this process is found through the TCP table with its process
// id and image name, and the line names it; the same executable counts as
// our server, whatever the case or the slashes of its path.
TEST(WindowsPortOwnerFinder, NamesTheProcessListeningOnThePort) {
    WSADATA winsock;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &winsock), 0);
    const std::uint16_t port = free_port();
    const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // wine 8 names a socket's owner only once the owner holds its descriptor,
    // which this first use hands over; Windows names it anyway.
    u_long pending = 0;
    ASSERT_EQ(::ioctlsocket(listener, FIONREAD, &pending), 0);

    WindowsPortOwnerFinder finder;
    const std::string p = std::to_string(port);
    const std::string pid = std::to_string(::GetCurrentProcessId());
    const std::string name = win32::narrow(this_program().filename().wstring());
    const fs::path script = "Z:/nowhere/server.cjs";

    const auto ours = finder.find_owner(port, OurServer{this_program(), script});
    ASSERT_TRUE(ours.has_value()) << ours.error();
    ASSERT_TRUE(ours->has_value()) << "no owner in the TCP table";
    EXPECT_EQ((*ours)->pid, ::GetCurrentProcessId());
    EXPECT_EQ((*ours)->name, name);
    EXPECT_EQ(port_owner_text(port, ours),
              "[Server] Port " + p + " is held by an earlier Tessaro rendering server (" + name + ", process " + pid + ").");

    std::wstring shouting = this_program().wstring();
    for (wchar_t& c : shouting) {
        c = static_cast<wchar_t>(::towupper(c));
        if (c == L'\\') c = L'/';
    }
    const auto upper = finder.find_owner(port, OurServer{shouting, script});
    ASSERT_TRUE(upper.has_value() && upper->has_value());
    EXPECT_TRUE((*upper)->is_our_server);

    const auto other = finder.find_owner(port, OurServer{this_program().parent_path() / "node.exe", script});
    ASSERT_TRUE(other.has_value() && other->has_value());
    EXPECT_EQ(port_owner_text(port, other), "[Server] Port " + p + " is held by " + name + " (process " + pid + ").");

    ::closesocket(listener);
    const auto gone = finder.find_owner(port, OurServer{this_program(), script});
    ASSERT_TRUE(gone.has_value()) << gone.error();
    EXPECT_FALSE(gone->has_value()) << "nothing listens there any more";
    ::WSACleanup();
}

// node.exe's listener: named on Windows; under wine 8 its socket stays in
// the wineserver, the table gives no owner, and the line says so.
TEST(WindowsPortOwnerFinder, ANodeListenerIsNamedOrSaidNotFound) {
    TempDir dir;
    const std::uint16_t port = free_port();
    const fs::path script = dir.path() / "server.cjs";
    write_file(script, "require('net').createServer().listen(" + std::to_string(port) +
                           ",'127.0.0.1',()=>console.log('ready'));setInterval(()=>{},1000);");
    WindowsProcessLauncher launcher;
    auto server = launcher.spawn(spawn_request(NODE, {text::path_to_display(script)}));
    ASSERT_TRUE(server.has_value()) << server.error();
    std::string out;
    while (out.find("ready") == std::string::npos) {
        auto event = server->events->next(std::chrono::milliseconds(30000));
        ASSERT_TRUE(event.has_value() && std::holds_alternative<OutputChunk>(*event)) << "the server did not start";
        out += std::get<OutputChunk>(*event).bytes;
    }
    const std::string p = std::to_string(port);
    const auto found = WindowsPortOwnerFinder().find_owner(port, OurServer{NODE, script});
    ASSERT_TRUE(found.has_value()) << found.error();
    if (tcp_table_names_every_owner()) {
        EXPECT_EQ(port_owner_text(port, found), "[Server] Port " + p +
                                                    " is held by an earlier Tessaro rendering server (node.exe, process " +
                                                    std::to_string(server->handle->pid()) + ").");
    } else {
        EXPECT_EQ(port_owner_text(port, found),
                  "[Server] Could not find the program holding port " + p + " \u2014 it may belong to another user.");
    }
    (void)server->handle->kill();
}

// ---------------------------------------------------------------------------
// Known folders, random source

TEST(WindowsKnownFolders, NameTheUsersFolders) {
    WindowsKnownFolders folders;
    const auto documents = folders.documents();
    const auto data = folders.application_data();
    ASSERT_TRUE(documents.has_value());
    ASSERT_TRUE(data.has_value());
    EXPECT_TRUE(documents->is_absolute() && fs::is_directory(*documents)) << documents->string();
    EXPECT_TRUE(data->is_absolute() && fs::is_directory(*data)) << data->string();
    EXPECT_EQ(data->filename(), "Roaming") << "the roaming application-data folder";
    EXPECT_NE(*documents, *data);
}

TEST(WindowsSecureRandom, FillsWithFreshBytes) {
    WindowsSecureRandom random;
    std::array<std::byte, 24> a{}, b{};
    ASSERT_TRUE(random.fill(a).has_value());
    ASSERT_TRUE(random.fill(b).has_value());
    EXPECT_NE(a, b);
    EXPECT_NE(a, (std::array<std::byte, 24>{}));
}

// ---------------------------------------------------------------------------
// URL scheme registration

namespace {

std::optional<std::wstring> registry_text(const std::wstring& key, const wchar_t* name) {
    std::wstring value(1024, L'\0');
    DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, value.data(), &bytes) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    value.resize(bytes / sizeof(wchar_t) - 1);
    return value;
}

}

TEST(WindowsUrlSchemeRegistrar, WritesAPerUserProtocolThatStartsTheProgramWithTheAddress) {
    // A classes root of the test's own, so the program's real registration is untouched.
    const std::wstring root = L"Software\\TessaroTest-" + std::to_wstring(::GetCurrentProcessId()) + L"\\Classes";
    struct Cleanup {
        std::wstring key;
        ~Cleanup() { ::RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str()); }
    } cleanup{root.substr(0, root.rfind(L'\\'))};

    const fs::path exe = L"C:\\Program Files\\Tessaro \u00e9\\tessaro.exe";
    WindowsUrlSchemeRegistrar registrar(exe, "Tessaro", root);
    ASSERT_TRUE(registrar.register_scheme("tessaro").has_value());
    EXPECT_EQ(registry_text(root + L"\\tessaro", nullptr), L"URL:Tessaro");
    EXPECT_EQ(registry_text(root + L"\\tessaro", L"URL Protocol"), L"");
    EXPECT_EQ(registry_text(root + L"\\tessaro\\shell\\open\\command", nullptr),
              L"\"C:\\Program Files\\Tessaro \u00e9\\tessaro.exe\" \"%1\"");
    // Registering again overwrites.
    WindowsUrlSchemeRegistrar moved(L"D:\\elsewhere\\tessaro.exe", "Tessaro", root);
    ASSERT_TRUE(moved.register_scheme("tessaro").has_value());
    EXPECT_EQ(registry_text(root + L"\\tessaro\\shell\\open\\command", nullptr), L"\"D:\\elsewhere\\tessaro.exe\" \"%1\"");

    EXPECT_FALSE(registrar.register_scheme("bad scheme").has_value());
    EXPECT_FALSE(WindowsUrlSchemeRegistrar("tessaro.exe", "Tessaro", root).register_scheme("tessaro").has_value())
        << "a relative program path would depend on the working folder";
    EXPECT_FALSE(WindowsUrlSchemeRegistrar(L"C:\\a\"b\\tessaro.exe", "Tessaro", root).register_scheme("tessaro").has_value());
}

// ---------------------------------------------------------------------------
// Opener

TEST(ShellOpener, RefusesWhatIsNotAnExistingPathOrASecureAddress) {
    ShellOpener opener;
    TempDir dir;
    EXPECT_FALSE(opener.open_path(dir.path() / "missing").has_value());
    for (const std::string url : {"http://example.com", "file:///C:/Windows/system32/calc.exe", "calc.exe",
                                  "https://example.com\" --flag", "https://a b"}) {
        EXPECT_FALSE(opener.open_url(url).has_value()) << url;
    }
}

TEST(ShellOpener, OpensAFileWithItsRegisteredHandler) {
    // A file type of our own whose handler records what it was given. Wine
    // consults only machine-wide classes (HKLM) when opening, so it is
    // registered there, in the suite's private prefix.
    const std::wstring type_key = L"Software\\Classes\\.tessarotest";
    const std::wstring class_key = L"Software\\Classes\\TessaroTest.Recorder";
    TempDir dir;
    const fs::path record = dir.path() / "record.txt";
    const std::wstring event_name = L"TessaroTestOpened" + std::to_wstring(::GetCurrentProcessId());
    const HANDLE opened = ::CreateEventW(nullptr, TRUE, FALSE, event_name.c_str());
    const std::wstring command = L"\"" + this_program().wstring() + L"\" " + std::wstring(RECORD) + L" \"" +
                                 record.wstring() + L"\" " + event_name + L" \"%1\"";
    const auto set = [](const std::wstring& key, const std::wstring& value) {
        return ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, REG_SZ, value.c_str(),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    };
    struct Cleanup {
        std::wstring a, b;
        ~Cleanup() {
            ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, a.c_str());
            ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, b.c_str());
        }
    } cleanup{type_key, class_key};
    if (!set(type_key, L"TessaroTest.Recorder") || !set(class_key + L"\\shell\\open\\command", command)) {
        ::CloseHandle(opened);
        GTEST_SKIP() << "machine-wide classes cannot be written by this user";
    }
    const fs::path document = dir.path() / "a folder" / "d\u00e9j\u00e0 vu.tessarotest";
    write_file(document, "x");

    ShellOpener opener;
    const auto result = opener.open_path(document);
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_EQ(::WaitForSingleObject(opened, 30000), WAIT_OBJECT_0) << "the handler was not started";
    ::CloseHandle(opened);
    EXPECT_EQ(read_file(record), text::path_to_display(document) + "\n") << "exactly the path, as one argument";
}

// ---------------------------------------------------------------------------
// The core's Windows files

TEST(WindowsCoreFiles, PathsAreShownWithBackslashesAndBrokenTextAsReplacement) {
    EXPECT_EQ(text::path_to_display(fs::path(L"C:/Users/a") / L"Documents" / L"Tessaro"), "C:\\Users\\a\\Documents\\Tessaro");
    EXPECT_EQ(text::path_to_display(fs::path(std::wstring(L"a\xD800" L"b"))), "a\xEF\xBF\xBD" "b") << "a lone surrogate";
    EXPECT_EQ(text::path_to_display(fs::path(L"\U0001F600")), "\xF0\x9F\x98\x80") << "a surrogate pair";
}

TEST(WindowsCoreFiles, AtomicWritesReplaceWholeAndLeaveNothingBehind) {
    TempDir dir;
    const fs::path target = dir.path() / "settings.json";
    write_file(target, "old contents that are longer");
    ASSERT_TRUE(write_file_atomically(target, "new").has_value());
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    const auto failed = write_file_atomically(dir.path() / "missing" / "settings.json", "x");
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().starts_with("could not create a temporary file: ")) << failed.error();
    EXPECT_NE(failed.error().find("(os error 3)"), std::string::npos) << failed.error();
}

}
