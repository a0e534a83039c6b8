// What the runtime does when a thread ends, shown with the compiler that
// builds the program: whether a thread_local object's destructor runs on
// storage the runtime still owns for it, or on storage already given back to
// the heap (where another thread's allocation may take it meanwhile).
//
// Each round starts a thread that touches one thread_local object with a
// destructor and ends. The destructor, as it starts, allocates blocks of the
// sizes the thread-local storage could have and looks whether the heap hands
// it the very memory the object lives in: if so, that memory had been freed
// before the destructor ran. It also looks whether the object's own bytes
// were still as the thread left them.
//
// With "latch ROUNDS" instead it shows the other fault of this toolchain's
// libstdc++: two threads meet at a fresh std::latch, round after round, and
// the program reports whether a round was still waiting after two minutes
// (the latch's waiter missed its wake-up and sleeps for ever).
//
// Prints one line per finding and exits 0; it judges nothing (the test
// suites do). Used by tests/stress-windows.sh. It holds both faults on
// purpose: the build's check of the Windows binaries leaves it out, and a
// test runs that check on it to see that the check finds them.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <mutex>
#include <string_view>
#include <thread>

namespace {

constexpr std::uint64_t CANARY = 0x5441534B4C4F4341;  // any value a heap would not write

struct RoundResult {
    bool destructor_ran = false;
    bool canary_intact = false;
    bool storage_reused = false;
};

std::mutex g_result_mutex;
RoundResult g_result;

struct Probed {
    std::uint64_t canary = 0;
    std::array<char, 24> payload{};

    ~Probed() {
        RoundResult result;
        result.destructor_ran = true;
        result.canary_intact = canary == CANARY;
        // The storage is this object plus whatever header the runtime puts
        // in front of it: ask the heap for blocks of those sizes and see
        // whether one of them is where this object is.
        const auto* self = reinterpret_cast<const unsigned char*>(this);
        std::array<void*, 64> taken{};
        std::size_t n = 0;
        for (std::size_t size = sizeof(Probed); size <= sizeof(Probed) + 32 && n < taken.size(); size += 8) {
            for (int k = 0; k < 8 && n < taken.size(); ++k) {
                void* block = std::malloc(size);
                taken[n++] = block;
                const auto* begin = static_cast<const unsigned char*>(block);
                if (block != nullptr && begin <= self && self < begin + size) result.storage_reused = true;
            }
        }
        for (std::size_t i = 0; i < n; ++i) std::free(taken[i]);
        std::lock_guard lock(g_result_mutex);
        g_result = result;
    }
};

thread_local Probed t_probed;

RoundResult run_round() {
    {
        std::lock_guard lock(g_result_mutex);
        g_result = {};
    }
    std::thread thread([] {
        t_probed.canary = CANARY;
        std::memset(t_probed.payload.data(), 'x', t_probed.payload.size());
    });
    thread.join();
    std::lock_guard lock(g_result_mutex);
    return g_result;
}

int probe_latch(int rounds) {
    std::mutex mutex;
    std::condition_variable changed;
    int done = 0;
    std::thread runner([&] {
        for (int i = 0; i < rounds; ++i) {
            std::latch meet(2);
            std::thread other([&] { meet.arrive_and_wait(); });
            meet.arrive_and_wait();
            other.join();
            std::lock_guard lock(mutex);
            ++done;
            changed.notify_all();
        }
    });
    std::unique_lock lock(mutex);
    const bool finished = changed.wait_for(lock, std::chrono::minutes(2), [&] { return done == rounds; });
    std::printf("latch rounds: %d of %d done%s\n", done, rounds, finished ? "" : ", the next one still waiting after 2 minutes");
    std::fflush(stdout);
    if (!finished) std::_Exit(0);  // the runner sleeps for ever: leave it
    lock.unlock();
    runner.join();
    return 0;
}

}

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "latch") return probe_latch(argc > 2 ? std::atoi(argv[2]) : 10000);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    int ran = 0, intact = 0, reused = 0;
    for (int i = 0; i < rounds; ++i) {
        const RoundResult r = run_round();
        ran += r.destructor_ran;
        intact += r.canary_intact;
        reused += r.storage_reused;
    }
    std::printf("thread ends: %d\n", rounds);
    std::printf("thread_local destructor ran: %d of %d\n", ran, rounds);
    std::printf("object's bytes as the thread left them when its destructor began: %d of %d\n", intact, rounds);
    std::printf("object's storage handed out again by malloc inside its own destructor: %d of %d\n", reused, rounds);
    return 0;
}
