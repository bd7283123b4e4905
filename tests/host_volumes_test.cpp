// A reader that the host has mounted is never reached by these tests: the
// drive table of every program made with the simulated reader holds none of
// the host's volumes, whatever the host's own scan finds.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "link/reader_link.h"
#include "platform/host_volumes.h"
#include "support/fake_sysfs.h"
#include "support/sim_fixture.h"

namespace fs = std::filesystem;

namespace {

// A USB reader plugged in and mounted, as the host's own scan of its mount
// table and device tree sees it, for the life of the object.
class HostMountedReader {
public:
    HostMountedReader() {
        const fs::path root(dir_.dir());
        fs::create_directories(mount_point());
        fs::create_directories(root / "by-label");
        FakeSysfs(root / "sys").add_disk(USB_STICK, "sdx", 1, {"sdx1"});
        std::ofstream(dir_.path("mounts")) << "/dev/sda1 / ext4 rw 0 0\n/dev/sdx1 " << mount_point() << " vfat rw 0 0\n";
        std::vector<uint8_t> reply(0x400000, 0x11);
        std::memcpy(reply.data() + IDENTITY_OFFSET, "SFC_KVX38_FW307", 16);
        write_file(dir_.path("mnt/K-STREAM.DMP"), reply);
        set_host_volume_sources(dir_.path("mounts"), dir_.path("sys"), dir_.path("by-label"));
    }
    ~HostMountedReader() { set_host_volume_sources({}, {}, {}); }
    HostMountedReader(const HostMountedReader&) = delete;
    HostMountedReader& operator=(const HostMountedReader&) = delete;

    std::string mount_point() const { return dir_.path("mnt"); }
    std::string file(const std::string& name) const { return dir_.path("mnt/" + name); }

private:
    TempDir dir_;
};

std::vector<HostVolume> no_volumes() { return {}; }

}  // namespace

TEST(HostVolumes, AReaderTheHostMountedIsNeverReached) {
    HostMountedReader host;
    // The host's scan finds the plugged-in reader, removable, with its reply file.
    const std::vector<HostVolume> seen = scan_host_volumes();
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0].mount_point, host.mount_point());
    ASSERT_EQ(seen[0].drive_type, DRIVE_REMOVABLE);

    struct Case {
        const char* what;                    // what the case shows
        std::vector<HostVolume> (*scan)();   // the scan a test sets first, null for none
        bool put_back;                       // and then puts the default back
    };
    const Case cases[] = {
        {"the tests' drive table as the program starts", nullptr, false},
        {"after a test put the default back", no_volumes, true},
        {"when a test asks for the running system's scan", scan_host_volumes, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.scan) set_host_volume_scan(c.scan);
        if (c.put_back) set_host_volume_scan(nullptr);
        AttachedReader attached;
        VirtualTime time;
        EXPECT_EQ(GetLogicalDrives(), 1u << 2 | 1u << (attached.letter() - 'A')) << "only C: and the simulated reader";

        RunResult r = run_job(JOB_INFO, {}, {}, &time.clock);

        EXPECT_EQ(r.end(), 1);
        EXPECT_EQ(drive_letter, attached.letter());
        EXPECT_GT(attached.reader.counters.command_writes, 0u);
        EXPECT_FALSE(file_exists(host.file("CMD.CMD"))) << "a command reached the host's reader";
    }
    set_host_volume_scan(nullptr);
}
