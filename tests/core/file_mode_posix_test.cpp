#include "atomic_file.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tessaro {
namespace {

using namespace test;

// A file we write gets the permissions the user's umask allows a new file,
// never wider ones: a user who keeps their files private keeps ours private.
TEST(AtomicFileMode, NewAndReplacedFilesFollowTheUmask) {
    struct Case {
        mode_t umask;
        fs::perms expected;
    };
    using enum fs::perms;
    const Case cases[] = {
        {022, owner_read | owner_write | group_read | others_read},
        {077, owner_read | owner_write},
        {027, owner_read | owner_write | group_read},
        {002, owner_read | owner_write | group_read | group_write | others_read},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.umask));
        TempDir dir;
        const fs::path fresh = dir.path() / "settings.json";
        const fs::path replaced = dir.path() / "installed-version.txt";
        write_file(replaced, "0.9.0");
        fs::permissions(replaced, owner_read | owner_write | group_read | others_read);

        const mode_t before = ::umask(c.umask);
        const auto wrote_fresh = write_file_atomically(fresh, "{}");
        const auto wrote_replaced = write_file_atomically(replaced, "1.0.0");
        ::umask(before);

        ASSERT_TRUE(wrote_fresh.has_value()) << wrote_fresh.error();
        ASSERT_TRUE(wrote_replaced.has_value()) << wrote_replaced.error();
        EXPECT_EQ(fs::status(fresh).permissions() & all, c.expected);
        EXPECT_EQ(fs::status(replaced).permissions() & all, c.expected);
        EXPECT_EQ(read_file(replaced), "1.0.0");
    }
}

}
}
