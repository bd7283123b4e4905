// The demo's reader and cassette give every button real work.
#include <gtest/gtest.h>

#include "sim/demo_cassette.h"
#include "support/sim_fixture.h"

namespace {

TEST(Demo, EveryJobSucceedsOnTheDemoReader) {
    AttachedReader attached;
    setup_demo_reader(attached.reader);
    VirtualTime time;
    TempDir dir;

    EXPECT_EQ(run_job(JOB_INFO, {}, {}, &time.clock).end(), 1);
    EXPECT_EQ(run_job(JOB_DUMP_ALL, dir.qpath("cart.sfc"), {}, &time.clock).end(), 1);
    EXPECT_EQ(run_job(JOB_DUMP_MAP, {}, dir.qpath("cart.map"), &time.clock).end(), 1);
    EXPECT_EQ(run_job(JOB_READ_SRAM, dir.qpath("cart.srm"), {}, &time.clock).end(), 1);
    EXPECT_EQ(run_job(JOB_WRITE_SRAM, dir.qpath("cart.srm"), {}, &time.clock).end(), 1);

    RunResult update = run_job(JOB_UPDATE, {}, {}, &time.clock);
    EXPECT_TRUE(update.has("msg:Update firmware successful."));
    EXPECT_EQ(update.end(), 1);
    EXPECT_EQ(attached.reader.identity(), "GEN_KVX38_FW316");
}

}  // namespace
