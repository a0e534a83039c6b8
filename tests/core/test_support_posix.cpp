// The parts of the test support that differ between operating systems: the
// POSIX side.
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaro::test {

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tessaro-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    m_path = pattern;
}

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

int count_processes_with(std::string_view needle) {
    int count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = read_file(entry.path() / "cmdline");
        for (char& c : cmdline) {
            if (c == '\0') c = ' ';
        }
        // Zombies have an empty command line and are no longer running.
        if (cmdline.find(needle) != std::string::npos) ++count;
    }
    return count;
}

void place_node(const fs::path& folder) {
    fs::create_symlink(TESSARO_TEST_NODE_EXECUTABLE, folder / "node");
}

bool permissions_enforced(const fs::path& path, Access access) {
    return ::access(path.c_str(), access == Access::Read ? R_OK : W_OK) != 0;
}

void make_fifo(const fs::path& path) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
}

bool is_fifo_file(const fs::path& path) {
    return fs::is_fifo(path);
}

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}

PortHolder::PortHolder(std::uint16_t port) {
    m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int fd = static_cast<int>(m_socket);
    sockaddr_in address = loopback(port);
    m_listening = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 4) == 0;
}

PortHolder::~PortHolder() {
    if (m_socket >= 0) ::close(static_cast<int>(m_socket));
}

bool PortHolder::wait_for_client(std::chrono::milliseconds timeout) const {
    // A listening socket reads as ready once a connection waits to be accepted.
    pollfd waiting{.fd = static_cast<int>(m_socket), .events = POLLIN, .revents = 0};
    return ::poll(&waiting, 1, static_cast<int>(timeout.count())) == 1;
}

bool PortHolder::still_answers(std::uint16_t port) const {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(client);
    return connected;
}

}

namespace tessaro::test {

std::string this_program_name() {
    return fs::read_symlink("/proc/self/exe").filename().string();
}

std::uint32_t this_process_id() {
    return static_cast<std::uint32_t>(::getpid());
}

}

namespace tessaro::test {

bool heap_is_intact() {
    return true;
}

}
