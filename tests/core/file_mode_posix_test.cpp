#include "atomic_file.h"
#include "user_folder.h"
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

// The plugin and extension copies are new files of the user's too: made as
// the umask says, whatever mode the shipped files have.
TEST(CopiedFileMode, CopiesFollowTheUmaskNotTheSourcesMode) {
    using enum fs::perms;
    struct Case {
        mode_t umask;
        fs::perms file;
        fs::perms program;
    };
    const Case cases[] = {
        {077, owner_read | owner_write, owner_all},
        {027, owner_read | owner_write | group_read, owner_all | group_read | group_exec},
        {022, owner_read | owner_write | group_read | others_read,
         owner_all | group_read | group_exec | others_read | others_exec},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.umask));
        TempDir dir;
        write_file(dir.path() / "src" / "manifest.json", "{}");
        write_file(dir.path() / "src" / "inner" / "run.sh", "#!/bin/sh\n");
        fs::permissions(dir.path() / "src" / "manifest.json", owner_read | owner_write | group_read | others_read);
        fs::permissions(dir.path() / "src" / "inner" / "run.sh", owner_all | group_read | group_exec | others_read | others_exec);
        // Copied once onto nothing and once onto an earlier copy.
        for (int round = 0; round < 2; ++round) {
            const mode_t before = ::umask(c.umask);
            const auto copied = copy_dir_recursive(dir.path() / "src", dir.path() / "dst");
            ::umask(before);
            ASSERT_TRUE(copied.has_value()) << copied.error();
            EXPECT_EQ(fs::status(dir.path() / "dst" / "manifest.json").permissions() & all, c.file);
            EXPECT_EQ(fs::status(dir.path() / "dst" / "inner" / "run.sh").permissions() & all, c.program);
            EXPECT_EQ(read_file(dir.path() / "dst" / "manifest.json"), "{}");
        }
    }
}

}
}
