// Worker runs against the simulated reader: reader search, firmware rules,
// menu start-up and its waits, and the end of every run.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTime>

#include "link/reader_link.h"
#include "support/sim_fixture.h"

namespace {

using Lines = std::vector<std::string>;

const Lines kMenuUpLines = {
    "msg: Initial menu, please wait...",
    "ok:Flash0 id:c2f3",
    "ok:Flash1 id:c2f3",
    "ok:Initial menu success.",
};

Lines concat(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Worker, NoReaderSendsOnlyTheRefusal) {
    VirtualTime time;
    RunResult r = run_job(JOB_INFO, {}, {}, &time.clock);
    EXPECT_EQ(r.texts(), (Lines {"err:No device.", "error:0"}));
}

// Firmware rules of the cassette jobs, by identity.
struct FirmwareRuleCase {
    const char* identity;
    Lines lines;  // after the "Device: " line
    int end;
};

TEST(Worker, FirmwareRulesOfCassetteJobs) {
    const FirmwareRuleCase cases[] = {
        {"SFC_KVX38_FW306", {"err:Need at least SFC_KVX38_FW307."}, 0},
        {"SFC_KVX38_FW307", kMenuUpLines, 1},
        {"GEN_KVX38_FW312", {"err:Need at least GEN_KVX38_FW313."}, 0},
        {"GEN_KVX38_FW313", kMenuUpLines, 1},
        // A bootloader or another kind letter: no version rule applies.
        {"BOOT_GEN301", kMenuUpLines, 1},
        {"BOOT_GEN_V2_100", kMenuUpLines, 1},
        {"XYZ_KVX38_FW001", kMenuUpLines, 1},
        // No digits from byte 12 on: version 0.
        {"SFC_KVX38_FWabc", {"err:Need at least SFC_KVX38_FW307."}, 0},
        {"GEN_KVX38_FW", {"err:Need at least GEN_KVX38_FW313."}, 0},
        // White space and a sign before the digits.
        {"SFC_KVX38_FW 400", kMenuUpLines, 1},
        {"GEN_KVX38_FW+399", kMenuUpLines, 1},
        {"GEN_KVX38_FW-400", {"err:Need at least GEN_KVX38_FW313."}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identity);
        AttachedReader attached;
        attached.reader.set_identity(c.identity);
        VirtualTime time;
        RunResult r = run_job(JOB_INFO, {}, {}, &time.clock);
        EXPECT_EQ(r.lines(), concat({std::string("msg:Device: ") + c.identity}, c.lines));
        EXPECT_EQ(r.end(), c.end);
        if (c.end == 0) {
            EXPECT_EQ(attached.reader.cassette.bus_inits, 0) << "the cassette is not touched";
        }
    }
}

TEST(Worker, IdentityVersionReadsBytes12To15Only) {
    EXPECT_EQ(identity_version("SFC_KVX38_FW307"), 307);
    EXPECT_EQ(identity_version("GEN_KVX38_FW31300"), 3130);  // the identity ends after byte 15
    EXPECT_EQ(identity_version("BOOT_GEN_V2_400"), 400);
    EXPECT_EQ(identity_version("BOOT_GEN301\0\0\0\0\0"), 0);
    EXPECT_EQ(identity_version("ABCDEFGHIJKL\t\n12"), 12);
    EXPECT_EQ(identity_version("ABCDEFGHIJKL+-12"), 0);  // one sign only
}

// "Update": which readers run the update and which are answered by the run.
struct UpdateAnswerCase {
    const char* identity;
    bool updates;           // update_firmware runs
    const char* answer;     // otherwise the green answer
};

TEST(Worker, UpdateAnswersByKindAndVersion) {
    const UpdateAnswerCase cases[] = {
        {"GEN_KVX38_FW316", false, "ok:Do not need update firmware"},
        {"GEN_KVX38_FW400", false, "ok:Do not need update firmware"},
        {"GEN_KVX38_FW315", true, nullptr},
        {"GEN_KVX38_FWxyz", true, nullptr},
        {"BOOT_GEN_V2_999", true, nullptr},
        {"SFC_KVX38_FW307", false, "ok:Not support update firmware for this device"},
        {"XYZ", false, "ok:Not support update firmware for this device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identity);
        AttachedReader attached;
        attached.reader.set_identity(c.identity);
        VirtualTime time;
        RunResult r = run_job(JOB_UPDATE, {}, {}, &time.clock);
        ASSERT_GE(r.events.size(), 2u);
        EXPECT_EQ(r.events[0].text, std::string("msg:Device: ") + c.identity);
        if (c.updates) {
            EXPECT_EQ(r.events[1].text, "msg:Start Update firmware.");
        } else {
            EXPECT_EQ(r.texts(), (Lines {std::string("msg:Device: ") + c.identity, c.answer, "error:1"}));
        }
        EXPECT_EQ(attached.reader.cassette.bus_inits, 0) << "no menu start-up before an update";
        r.end();
    }
}

TEST(Worker, MenuAlreadyUpNeedsNoWaitAndNoProgress) {
    AttachedReader attached;
    VirtualTime time;
    RunResult r = run_job(JOB_INFO, {}, {}, &time.clock);
    EXPECT_EQ(r.texts(), concat({"msg:Device: GEN_KVX38_FW313"}, concat(kMenuUpLines, {"error:1"})));
    EXPECT_EQ(time.clock.now, 0) << "no clock reading at all";
    EXPECT_EQ(attached.reader.cassette.menu_commands, 0);
}

// The menu comes up at the k-th retry of the loop. port_menu_ready sends
// command 4 twice and the loop's first command is the third, so the k-th
// retry is command 3 + k.
TEST(Worker, MenuUpAfterRetriesShowsItsProgress) {
    for (int k : {0, 1, 5, 62}) {
        SCOPED_TRACE(k);
        AttachedReader attached;
        attached.reader.cassette.menu_up = false;
        attached.reader.cassette.menu_up_after = 3 + k;
        VirtualTime time;
        RunResult r = run_job(JOB_INFO, {}, {}, &time.clock);
        Lines progress = {"0/1"};
        for (int n = 1; n <= k; ++n) progress.push_back(std::to_string(n) + "/63");
        EXPECT_EQ(r.progress(), progress);
        EXPECT_EQ(r.lines(), concat({"msg:Device: GEN_KVX38_FW313"}, kMenuUpLines));
        EXPECT_EQ(r.end(), 1);
        EXPECT_EQ(attached.reader.cassette.menu_commands, 3 + k);
        // One 100 ms wait, then one 300 ms wait per retry.
        EXPECT_EQ(time.clock.now, 101 + 301 * k);
    }
}

TEST(Worker, LockedCassetteAtTheFirstRetry) {
    AttachedReader attached;
    attached.reader.cassette.menu_up = false;
    attached.reader.cassette.locked = true;
    VirtualTime time;
    RunResult r = run_job(JOB_INFO, {}, {}, &time.clock);
    EXPECT_EQ(r.texts(), (Lines {"msg:Device: GEN_KVX38_FW313", "msg: Initial menu, please wait...",
                                 "progress:0/1", "progress:1/63",
                                 "err:Velmora cassette locked,please reinsert cassette or usb cable.",
                                 "error:0"}));
    EXPECT_EQ(r.events[2].time, 101);
    EXPECT_EQ(r.events[3].time, 101 + 301);
}

TEST(Worker, MenuNeverUpGivesUpAfter63Retries) {
    AttachedReader attached;
    attached.reader.cassette.menu_up = false;
    attached.reader.cassette.menu_up_after = SimCassette::NEVER;
    VirtualTime time;
    RunResult r = run_job(JOB_INFO, {}, {}, &time.clock);
    Lines progress = {"0/1"};
    for (int n = 1; n <= 63; ++n) progress.push_back(std::to_string(n) + "/63");
    EXPECT_EQ(r.progress(), progress);
    ASSERT_GE(r.events.size(), 2u);
    EXPECT_EQ(r.events[r.events.size() - 2].text, "err:Initial menu failed. please try agian.");
    EXPECT_EQ(r.end(), 0);
    // Command 4: two from port_menu_ready, the loop's first and 62 more.
    EXPECT_EQ(attached.reader.cassette.menu_commands, 2 + 63);
    // The waits, read off the time stamps: 100 ms first, then 300 ms apart.
    int previous = 0;
    int n = 0;
    for (const auto& e : r.events) {
        if (e.text.rfind("progress:", 0) != 0) continue;
        EXPECT_EQ(e.time - previous, n == 0 ? 101 : 301) << e.text;
        previous = e.time;
        ++n;
    }
}

TEST(Worker, FlashIdsShowInHexWithoutLeadingZeros) {
    AttachedReader attached;
    attached.reader.cassette.chip_id[0] = 0x0000;
    attached.reader.cassette.chip_id[1] = 0x00C2;
    VirtualTime time;
    RunResult r = run_job(JOB_INFO, {}, {}, &time.clock);
    EXPECT_TRUE(r.has("ok:Flash0 id:0"));
    EXPECT_TRUE(r.has("ok:Flash1 id:c2"));
    EXPECT_EQ(r.end(), 1);
}

TEST(Worker, ReaderVanishingDuringMenuStartUpFails) {
    AttachedReader attached;
    attached.reader.cassette.menu_up = false;
    attached.reader.cassette.menu_up_after = SimCassette::NEVER;
    attached.reader.vanish_after_frames = 30;  // inside the retry loop
    VirtualTime time;
    RunResult r = run_job(JOB_INFO, {}, {}, &time.clock);
    // The loop ends at the first answer that does not come back, not after
    // its 63 tries.
    EXPECT_TRUE(r.has("err:The reader stopped answering."));
    EXPECT_FALSE(r.has("err:Initial menu failed. please try agian."));
    EXPECT_LT(r.progress().size(), 10u);
    EXPECT_EQ(r.end(), 0);
}

TEST(Worker, ReaderVanishingAfterMenuStartUpIsNoSuccess) {
    // Bus set-up, the menu check, then the first reset's frames: the reader
    // is gone while the flash IDs are read.
    AttachedReader attached;
    attached.reader.vanish_after_frames = 4;
    VirtualTime time;
    RunResult r = run_job(JOB_INFO, {}, {}, &time.clock);
    ASSERT_GE(r.events.size(), 2u);
    EXPECT_EQ(r.events[r.events.size() - 2].text, "err:The reader stopped answering.");
    EXPECT_EQ(r.end(), 0);
}

TEST(Worker, AnEarlierRunsFailedExchangesDoNotFailTheNext) {
    AttachedReader attached;
    VirtualTime time;
    attached.reader.fail_reply_reads = true;
    EXPECT_EQ(run_job(JOB_INFO, {}, {}, &time.clock).end(), 0);
    attached.reader.fail_reply_reads = false;
    EXPECT_EQ(run_job(JOB_INFO, {}, {}, &time.clock).end(), 1);
}

TEST(WaitMs, RealClockWaitsAtLeastTheTimeAsked) {
    // The clock counts whole milliseconds of the day, so the first one may
    // already be under way when the wait starts: at least ms - 1 of real time.
    QElapsedTimer timer;
    timer.start();
    int before = QTime::currentTime().msecsSinceStartOfDay();
    wait_ms(30);
    int after = QTime::currentTime().msecsSinceStartOfDay();
    EXPECT_GE(elapsed_since(before, after), 30);
    EXPECT_GE(timer.nsecsElapsed(), 29000000);
}

TEST(WaitMs, MidnightCountsADayMore) {
    EXPECT_EQ(elapsed_since(1000, 1300), 300);
    EXPECT_EQ(elapsed_since(86399900, 200), 300);
    EXPECT_EQ(elapsed_since(5, 5), 0);
    VirtualTime time(86399950);
    wait_ms(100);
    EXPECT_EQ(time.clock.now, (86399950 + 101) % 86400000);
}

TEST(Worker, CanceledOnlySetsTheFlag) {
    DumpThread thread;
    thread.cancel_requested = 0;
    thread.canceled();
    EXPECT_EQ(thread.cancel_requested, 1);
}

}  // namespace
