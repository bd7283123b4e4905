// What one job writes, another reads back.
#include <gtest/gtest.h>

#include "sim/menu_builder.h"
#include "support/sim_fixture.h"

namespace {

// Flashes a 4 MB image with its 512-byte map, then dumps both back; each job must end with 1
// before the next runs, as all share one simulated cassette and clock.
TEST(RoundTrip, FlashThenDump4mbGivesTheImageBack) {
    AttachedReader attached;
    VirtualTime time;
    TempDir dir;
    std::vector<uint8_t> image(0x400000);
    // o >> 19 is the 512 KB block, so block 0 gets pattern 1 and block 7 pattern 8.
    for (uint32_t o = 0; o < image.size(); ++o) image[o] = game_pattern(static_cast<int>(o >> 19) + 1, o);
    std::vector<uint8_t> map(512);
    // i * 5 + 1 wraps past 255: i = 51 gives 256, stored as 0.
    for (size_t i = 0; i < map.size(); ++i) map[i] = static_cast<uint8_t>(i * 5 + 1);
    write_file(dir.path("game.sfc"), image);
    write_file(dir.path("game.map"), map);

    ASSERT_EQ(run_job(JOB_FLASH, dir.qpath("game.sfc"), dir.qpath("game.map"), &time.clock).end(), 1);
    ASSERT_EQ(run_job(JOB_DUMP_4MB, dir.qpath("back.sfc"), {}, &time.clock).end(), 1);
    ASSERT_EQ(run_job(JOB_DUMP_MAP, {}, dir.qpath("back.map"), &time.clock).end(), 1);

    EXPECT_TRUE(read_file(dir.path("back.sfc")) == image);
    EXPECT_TRUE(read_file(dir.path("back.map")) == map);
}

}  // namespace
