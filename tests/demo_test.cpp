// The demo's set-up: its reader and cassette give every button real work,
// and no job of the demo can reach a device of the host.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/host_volumes.h"
#include "sim/demo_cassette.h"
#include "support/sim_fixture.h"

namespace {

TEST(Demo, EveryJobSucceedsOnTheDemoReader) {
    DemoSetup demo;
    ASSERT_NE(demo.letter, 0);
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
    EXPECT_EQ(demo.reader.identity(), "GEN_KVX38_FW316");
}

// One mounted USB volume of the host whose root holds a reply file with an
// identity, as a reader (or any volume with such a file) shows itself.
std::string host_mount_point;
std::vector<HostVolume> one_host_reader() { return {{"/dev/sdx1", host_mount_point, "HOST", DRIVE_REMOVABLE}}; }

// Puts the scan of the running system back, however the test ends.
struct HostScanOffered {
    explicit HostScanOffered(const std::string& mount_point) {
        host_mount_point = mount_point;
        set_host_volume_scan(one_host_reader);
    }
    ~HostScanOffered() { set_host_volume_scan(nullptr); }
};

TEST(Demo, ReachesOnlyItsSimulatedReader) {
    TempDir host;
    std::vector<uint8_t> reply(SimReader::REPLY_FILE_SIZE, 0);
    memcpy(reply.data() + SimReader::IDENTITY_OFFSET, "GEN_KVX38_FW400", 15);
    write_file(host.path("K-STREAM.DMP"), reply);
    HostScanOffered offered(host.dir());
    // Offered alone, the host's volume is taken for a reader at D:.
    ASSERT_EQ(link_find_reader(0, nullptr), 1);
    ASSERT_EQ(drive_letter, 'D');

    DemoSetup demo;
    ASSERT_NE(demo.letter, 0);
    // The drive table holds the root file system and the simulated reader.
    EXPECT_EQ(GetLogicalDrives(), 1u << 2 | 1u << (demo.letter - 'A'));
    ASSERT_EQ(link_find_reader(0, nullptr), 1);
    EXPECT_EQ(drive_letter, demo.letter);
    EXPECT_EQ(identity_text(reader_identity).toStdString(), "GEN_KVX38_FW313");

    VirtualTime time;
    EXPECT_EQ(run_job(JOB_INFO, {}, {}, &time.clock).end(), 1);
    EXPECT_FALSE(file_exists(host.path("CMD.CMD"))) << "a command reached the host's volume";
}

}  // namespace
