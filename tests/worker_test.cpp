#include <gtest/gtest.h>

#include "support/sim_fixture.h"

TEST(Worker, InitRunsEndToEnd) {
    AttachedReader attached;
    VirtualTime time;
    RunResult r = run_job(JOB_INFO, {}, {}, &time.clock);
    EXPECT_EQ(r.texts(), (std::vector<std::string> {
                             "msg:Device: GEN_KVX38_FW313",
                             "msg: Initial menu, please wait...",
                             "ok:Flash0 id:c2f3",
                             "ok:Flash1 id:c2f3",
                             "ok:Initial menu success.",
                             "error:1",
                         }));
}
