/*
 * Checks how a process title is written over the memory that held the argument and environment
 * strings. FakeProcess lays out such a block in a marked array; init_set_proc_title() must see its
 * pointers before set_proc_title() writes. The tests then read the array itself: the title, the
 * NULs behind it and the first byte past the block.
 */
#include "daemon/proctitle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

/* Lays out argument and environment strings one after another, as the
 * kernel does for a new process. */
struct FakeProcess {
    char area[64];
    char* argv[4];
    char* envp[3];
    FakeProcess()
    {
        // The filler 'x' makes a write beyond the strings visible.
        std::memset(area, 'x', sizeof area);
        const char* strings[] = {"zekd", "--fg", "A=1", "B=22"};
        char* p = area;
        char* at[4];
        for (int i = 0; i < 4; i++) {
            at[i] = p;
            std::strcpy(p, strings[i]);
            // The strings start at 0, 5, 10 and 14; the last NUL lands at 18.
            p += std::strlen(strings[i]) + 1;
        }
        argv[0] = at[0];
        argv[1] = at[1];
        argv[2] = nullptr;
        envp[0] = at[2];
        envp[1] = at[3];
        envp[2] = nullptr;
    }
};

TEST(ProcTitle, TitleIsCutAndArgumentsHidden)
{
    FakeProcess proc;
    init_set_proc_title(proc.argv, proc.envp);
    set_proc_title("zekd - %s", "fork helper");
    EXPECT_EQ(proc.argv[1], nullptr);
    // The area runs to the NUL that ends "B=22", at index 18.
    EXPECT_STREQ(proc.area, "zekd - fork hel") << "cut to the area less three";
    for (int i = 15; i <= 18; i++)
        EXPECT_EQ(proc.area[i], '\0') << i;
    EXPECT_EQ(proc.area[19], 'x') << "nothing past the area is touched";
}

TEST(ProcTitle, ShortTitleClearsEverythingAfterIt)
{
    FakeProcess proc;
    init_set_proc_title(proc.argv, proc.envp);
    set_proc_title("zekd");
    EXPECT_STREQ(proc.area, "zekd");
    for (int i = 4; i <= 18; i++)
        EXPECT_EQ(proc.area[i], '\0') << i;
    EXPECT_EQ(proc.area[19], 'x');
}

TEST(ProcTitle, LongTitleIsCutToFit)
{
    FakeProcess proc;
    init_set_proc_title(proc.argv, proc.envp);
    set_proc_title("%s", std::string(200, 'T').c_str());
    // 200 characters asked for, 15 kept.
    EXPECT_EQ(std::strlen(proc.area), 18u - 3u);
    EXPECT_EQ(proc.area[19], 'x');
}

}  // namespace
