// The stand-ins for the Windows file and volume calls: discovery of the host's
// USB volumes, the drive table, attached volumes and real file exchanges.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/file_faults.h"
#include "platform/host_volumes.h"
#include "platform/volume.h"
#include "platform/win_api.h"
#include "support/fake_sysfs.h"
#include "support/odd_files.h"

namespace fs = std::filesystem;

namespace {

// A directory of its own under `parent`, removed with everything in it.
class TempDir {
public:
    explicit TempDir(const fs::path& parent = fs::temp_directory_path()) {
        std::string pattern = (parent / "velmora-XXXXXX").string();
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<uint8_t> pattern_bytes(size_t length, uint8_t seed) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return bytes;
}

// ---- Discovery ------------------------------------------------------------

using VolumeRow = std::tuple<std::string, std::string, std::string, unsigned>;

std::vector<VolumeRow> rows(const std::vector<HostVolume>& volumes) {
    std::vector<VolumeRow> out;
    for (const HostVolume& v : volumes) out.emplace_back(v.device, v.mount_point, v.label, v.drive_type);
    return out;
}

class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A root whose own path runs through a "usb..." folder: only the
        // device path below it may count.
        sysfs_ = dir_.path() / "usb-build" / "sys";
        labels_ = dir_.path() / "by-label";
        FakeSysfs sysfs(sysfs_);
        sysfs.add_disk(USB_STICK, "sdb", 1, {"sdb1"});
        sysfs.add_disk(USB_DISK, "sdc", 0, {});
        sysfs.add_disk(USB_CARD, "sdd", 1, {"sdd1", "sdd2"});
        sysfs.add_disk(SATA_DISK, "sda", 0, {"sda1", "sda2"});
        sysfs.add_disk("virtual", "loop0", 0, {});
        fs::create_directories(labels_);
        fs::create_symlink("../../sdb1", labels_ / "VEL\\x20READER");
        fs::create_symlink("../../sda2", labels_ / "HOME");
        fs::create_symlink("../../sdc", labels_ / "BACKUP");
    }

    std::vector<HostVolume> parse(const std::string& mounts) {
        return parse_host_volumes(mounts, sysfs_.string(), labels_.string());
    }

    TempDir dir_;
    fs::path sysfs_;
    fs::path labels_;
};

TEST_F(DiscoveryTest, FindsTheUsbVolumesInLetterOrder) {
    struct Case {
        const char* what;               // what the case shows
        std::string mounts;             // mount table text
        std::vector<VolumeRow> expect;  // volumes in letter order
    };
    const VolumeRow stick{"/dev/sdb1", "/media/user/VEL READER", "VEL READER", DRIVE_REMOVABLE};
    const VolumeRow disk{"/dev/sdc", "/mnt/backup", "BACKUP", DRIVE_FIXED};
    const VolumeRow card{"/dev/sdd1", "/media/user/CARD", "", DRIVE_REMOVABLE};
    const std::vector<Case> cases = {
        {"a desktop: SATA root and home, pseudo file systems, three USB volumes out of order",
         "/dev/sda1 / ext4 rw,relatime 0 0\n"
         "proc /proc proc rw,nosuid 0 0\n"
         "sysfs /sys sysfs rw 0 0\n"
         "tmpfs /run tmpfs rw 0 0\n"
         "/dev/sdd1 /media/user/CARD vfat rw 0 0\n"
         "/dev/sda2 /home ext4 rw 0 0\n"
         "/dev/loop0 /snap/core squashfs ro 0 0\n"
         "/dev/sdc /mnt/backup ext4 rw 0 0\n"
         "/dev/sdb1 /media/user/VEL\\040READER vfat rw,uid=1000 0 0\n",
         {stick, disk, card}},
        {"a partition mounted twice keeps one letter, at the first of its mount points",
         "/dev/sdb1 /srv/z vfat rw 0 0\n"
         "/dev/sdb1 /media/user/VEL\\040READER vfat rw 0 0\n",
         {stick}},
        {"a USB device that holds the root file system is C:, not a second drive",
         "/dev/sdd1 / ext4 rw 0 0\n"
         "/dev/sdd1 /media/user/CARD ext4 rw 0 0\n"
         "/dev/sdc /mnt/backup ext4 rw 0 0\n",
         {disk}},
        {"devices unknown to the kernel's tree and lines without a mount point are passed over",
         "/dev/sdz1 /media/gone vfat rw 0 0\n"
         "/dev/mapper/crypt /data ext4 rw 0 0\n"
         "/dev/sdd2\n"
         "\n"
         "/dev/sdd1 /media/user/CARD vfat rw 0 0\n",
         {card}},
        {"tabs, backslashes and newlines in a mount point are unescaped",
         "/dev/sdd1 /media/a\\011b\\134c\\012d vfat rw 0 0\n",
         {VolumeRow{"/dev/sdd1", "/media/a\tb\\c\nd", "", DRIVE_REMOVABLE}}},
        {"an empty mount table", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(rows(parse(c.mounts)), c.expect);
    }
}

TEST_F(DiscoveryTest, MissingTreesGiveNothingAndNoLabel) {
    const std::string mounts = "/dev/sdb1 /media/x vfat rw 0 0\n";
    EXPECT_TRUE(parse_host_volumes(mounts, (dir_.path() / "none").string(), labels_.string()).empty());
    const std::vector<HostVolume> found =
        parse_host_volumes(mounts, sysfs_.string(), (dir_.path() / "none").string());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].label, "");
}

TEST(HostScan, RunsOverTheRealSystem) {
    // Whatever this machine has mounted, the scan answers without throwing
    // and never offers the root file system as a drive of its own.
    std::vector<HostVolume> found;
    EXPECT_NO_THROW(found = scan_host_volumes());
    for (const HostVolume& v : found) EXPECT_NE(v.mount_point, "/");
}

// ---- Drive table ----------------------------------------------------------

std::vector<HostVolume> table_volumes;

std::vector<HostVolume> scan_table_volumes() { return table_volumes; }

// A volume held in memory that can be told to fail its reads or writes.
class MemoryVolume : public Volume {
public:
    bool exists(const std::string& name) override { return files.count(name) != 0; }
    bool create(const std::string& name) override {
        if (refuse_create) return false;
        files[name].clear();
        return true;
    }
    uint32_t write(const std::string& name, uint32_t offset, const uint8_t* data,
                   uint32_t length) override {
        if (fail_io) return 0;
        std::vector<uint8_t>& f = files[name];
        if (f.size() < offset + length) f.resize(offset + length);
        std::memcpy(f.data() + offset, data, length);
        return length + claim_extra;
    }
    uint32_t read(const std::string& name, uint32_t offset, uint8_t* buffer,
                  uint32_t length) override {
        const std::vector<uint8_t>& f = files[name];
        if (fail_io || offset >= f.size()) return 0;
        uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(f.size() - offset));
        std::memcpy(buffer, f.data() + offset, n);
        return n + claim_extra;
    }

    std::map<std::string, std::vector<uint8_t>> files;
    bool fail_io = false;        // reads and writes move nothing
    bool refuse_create = false;  // files cannot be created or emptied
    uint32_t claim_extra = 0;    // reads and writes claim this many bytes more than they moved
};

// Host volumes at D: and E: whose roots are temporary directories.
class DriveTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(d_root());
        fs::create_directories(e_root());
        table_volumes = {{"/dev/sdb1", d_root().string(), "VEL READER", DRIVE_REMOVABLE},
                         {"/dev/sdc1", e_root().string(), "", DRIVE_FIXED}};
        set_host_volume_scan(scan_table_volumes);
    }
    void TearDown() override {
        detach_volume('D');
        detach_volume('Q');
        set_host_volume_scan(nullptr);
        table_volumes.clear();
    }
    fs::path d_root() const { return dir_.path() / "d"; }
    fs::path e_root() const { return dir_.path() / "e"; }

    TempDir dir_;
};

TEST_F(DriveTableTest, HostVolumesTakeLettersFromD) {
    EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 3) | (1u << 4));
    struct Case {
        const char* root;  // root name as the link forms it
        unsigned type;     // expected drive type
    };
    const Case cases[] = {
        {"C:", DRIVE_FIXED},      {"D:", DRIVE_REMOVABLE},   {"d:\\", DRIVE_REMOVABLE},
        {"E:", DRIVE_FIXED},      {"F:", DRIVE_NO_ROOT_DIR}, {"A:", DRIVE_NO_ROOT_DIR},
        {"D:\\CMD.CMD", DRIVE_NO_ROOT_DIR},  // a file is not a root
        {"/tmp", DRIVE_NO_ROOT_DIR},         // a host path is not a drive
    };
    for (const Case& c : cases) EXPECT_EQ(GetDriveTypeA(c.root), c.type) << c.root;

    char name[256] = "stale";
    ASSERT_TRUE(GetVolumeInformationA("D:", name, sizeof name, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_STREQ(name, "VEL READER");
    char small[4];
    ASSERT_TRUE(GetVolumeInformationA("D:", small, sizeof small, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_STREQ(small, "VEL");
    EXPECT_FALSE(GetVolumeInformationA("F:", name, sizeof name, nullptr, nullptr, nullptr, nullptr, 0));
}

TEST_F(DriveTableTest, PathsResolveThroughTheTable) {
    struct Case {
        const char* what;      // what the case shows
        std::string path;      // path given to CreateFileA
        fs::path lands;        // host file that must appear, empty when the open fails
    };
    const fs::path host_file = dir_.path() / "dump.sfc";
    const Case cases[] = {
        {"a file in D:'s root", "D:\\CMD.CMD", d_root() / "CMD.CMD"},
        {"a lower-case letter", "e:\\K-STREAM.DMP", e_root() / "K-STREAM.DMP"},
        {"a forward slash after the colon", "D:/SAVE.SRM", d_root() / "SAVE.SRM"},
        {"a host path is taken as it is", host_file.string(), host_file},
        {"a drive root is not a file", "D:", {}},
        {"a drive root with its backslash is not a file", "D:\\", {}},
        {"a letter without a drive", "G:\\CMD.CMD", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE h = CreateFileA(c.path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (c.lands.empty()) {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
            continue;
        }
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(h, "abc", 3, &written, nullptr));
        EXPECT_EQ(written, 3u);
        EXPECT_TRUE(CloseHandle(h));
        EXPECT_EQ(read_whole(c.lands), (std::vector<uint8_t>{'a', 'b', 'c'}));
    }
}

TEST_F(DriveTableTest, AttachedVolumeStandsInFrontOfTheHostDrive) {
    MemoryVolume volume;
    attach_volume('d', &volume, DRIVE_REMOVABLE, "SIM");
    attach_volume('Q', &volume, DRIVE_CDROM, "");
    EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 3) | (1u << 4) | (1u << 16));
    EXPECT_EQ(GetDriveTypeA("Q:"), DRIVE_CDROM);
    char name[16] = {};
    ASSERT_TRUE(GetVolumeInformationA("D:", name, sizeof name, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_STREQ(name, "SIM");

    HANDLE h = CreateFileA("D:\\CMD.CMD", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(h, "xy", 2, &written, nullptr));
    CloseHandle(h);
    EXPECT_EQ(volume.files["CMD.CMD"], (std::vector<uint8_t>{'x', 'y'}));
    EXPECT_FALSE(fs::exists(d_root() / "CMD.CMD"));

    detach_volume('D');
    EXPECT_EQ(GetDriveTypeA("D:"), DRIVE_REMOVABLE);
    h = CreateFileA("D:\\CMD.CMD", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_TRUE(fs::exists(d_root() / "CMD.CMD"));
}

TEST_F(DriveTableTest, AttachedVolumeOpensAsWindowsDoes) {
    struct Case {
        const char* what;          // what the case shows
        bool present;              // "F.BIN" exists, holding "old"
        DWORD disposition;         // creation disposition
        bool opens;                // a handle comes back
        const char* left;          // contents afterwards, null when absent
    };
    const Case cases[] = {
        {"OPEN_EXISTING on a missing file fails", false, OPEN_EXISTING, false, nullptr},
        {"OPEN_EXISTING keeps the contents", true, OPEN_EXISTING, true, "old"},
        {"CREATE_ALWAYS empties an existing file", true, CREATE_ALWAYS, true, ""},
        {"CREATE_ALWAYS creates a missing file", false, CREATE_ALWAYS, true, ""},
        {"CREATE_NEW refuses an existing file", true, CREATE_NEW, false, "old"},
        {"OPEN_ALWAYS keeps the contents", true, OPEN_ALWAYS, true, "old"},
        {"TRUNCATE_EXISTING on a missing file fails", false, TRUNCATE_EXISTING, false, nullptr},
        {"TRUNCATE_EXISTING empties", true, TRUNCATE_EXISTING, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryVolume volume;
        if (c.present) volume.files["F.BIN"] = {'o', 'l', 'd'};
        attach_volume('D', &volume, DRIVE_REMOVABLE, "");
        HANDLE h = CreateFileA("D:\\F.BIN", GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition,
                               0, nullptr);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        detach_volume('D');
        if (!c.left) {
            EXPECT_FALSE(volume.exists("F.BIN"));
        } else {
            const std::string text(volume.files["F.BIN"].begin(), volume.files["F.BIN"].end());
            EXPECT_EQ(text, c.left);
        }
    }

    MemoryVolume refusing;
    refusing.refuse_create = true;
    attach_volume('D', &refusing, DRIVE_REMOVABLE, "");
    EXPECT_EQ(CreateFileA("D:\\CMD.CMD", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
}

TEST_F(DriveTableTest, AttachedVolumeFailuresAreFalseWithNothingMoved) {
    MemoryVolume volume;
    volume.files["K-STREAM.DMP"] = pattern_bytes(0x9000, 1);
    attach_volume('D', &volume, DRIVE_REMOVABLE, "");

    HANDLE h = CreateFileA("D:\\K-STREAM.DMP", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(SetFilePointer(h, 0x8000, nullptr, FILE_BEGIN), 0x8000u);
    alignas(512) uint8_t buffer[2048];
    DWORD count = 99;
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(count, 2048u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 2048),
              std::vector<uint8_t>(volume.files["K-STREAM.DMP"].begin() + 0x8000,
                                   volume.files["K-STREAM.DMP"].begin() + 0x8800));

    volume.fail_io = true;
    count = 99;
    EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(count, 0u);
    count = 99;
    EXPECT_FALSE(WriteFile(h, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(CloseHandle(h));

    // A handle opened for reading only takes no writes.
    volume.fail_io = false;
    h = CreateFileA("D:\\K-STREAM.DMP", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(WriteFile(h, buffer, 16, &count, nullptr));
    CloseHandle(h);
    EXPECT_EQ(volume.files["K-STREAM.DMP"], pattern_bytes(0x9000, 1));
}

// A volume that claims to have moved more than it was asked to is not
// believed: the call fails, reports nothing moved and stays where it was.
TEST_F(DriveTableTest, CountsAboveTheRequestAreNotBelieved) {
    struct Case {
        const char* what;  // what the case shows
        bool write;        // WriteFile, else ReadFile
        uint32_t extra;    // bytes claimed beyond the request
    };
    const Case cases[] = {
        {"a read claiming one byte more", false, 1},
        {"a read claiming 4 GB less one byte", false, 0xFFFFFFFFu - 16},
        {"a write claiming one byte more", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryVolume volume;
        volume.files["F.BIN"] = pattern_bytes(64, 4);
        attach_volume('D', &volume, DRIVE_REMOVABLE, "");
        HANDLE h = CreateFileA("D:\\F.BIN", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        uint8_t buffer[16] = {};
        DWORD count = 99;
        volume.claim_extra = c.extra;
        const BOOL good = c.write ? WriteFile(h, buffer, sizeof buffer, &count, nullptr)
                                  : ReadFile(h, buffer, sizeof buffer, &count, nullptr);
        EXPECT_FALSE(good);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
        EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 0u) << "the position moved";
        CloseHandle(h);
        detach_volume('D');
    }
}

// ---- Exchanges through real files -----------------------------------------

// Reads `length` bytes of the reply file at `offset` as the link does:
// unbuffered, shared, from the given buffer.
bool read_reply(const char* path, uint32_t offset, uint8_t* buffer, uint32_t length, DWORD* count) {
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    SetFilePointer(h, static_cast<LONG>(offset), nullptr, FILE_BEGIN);
    BOOL good = ReadFile(h, buffer, length, count, nullptr);
    CloseHandle(h);
    return good != FALSE;
}

// A command frame out and the answer read back through D:, on a disk
// directory and on tmpfs, by direct I/O.
TEST_F(DriveTableTest, CommandAndReplyThroughRealFiles) {
    struct Case {
        const char* what;  // what the case shows
        fs::path parent;   // where D:'s root lies
        size_t skew;       // bytes the buffer lies past a 4096 boundary
        uint32_t length;   // bytes asked of the reply at 0x8000
    };
    const fs::path disk = fs::temp_directory_path();
    const std::vector<Case> cases = {
        {"disk directory, aligned read", disk, 0, 2048},
        {"disk directory, a buffer aligned to a sector only", disk, 512, 2048},
        {"tmpfs, aligned read", "/dev/shm", 0, 2048},
    };
    alignas(4096) static uint8_t area[3 * 4096];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!fs::is_directory(c.parent)) continue;
        TempDir root(c.parent);
        table_volumes = {{"/dev/sdb1", root.path().string(), "", DRIVE_REMOVABLE}};
        set_host_volume_scan(scan_table_volumes);
        const fs::path cmd = root.path() / "CMD.CMD";
        const fs::path reply = root.path() / "K-STREAM.DMP";
        write_file(cmd, std::vector<uint8_t>(4096, 0xEE));
        std::vector<uint8_t> contents = pattern_bytes(0x10000, 5);
        write_file(reply, contents);

        // The write empties the old command file and leaves just the frame.
        const std::vector<uint8_t> frame = pattern_bytes(512, 0x5A);
        HANDLE h = CreateFileA("D:\\CMD.CMD", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(h, frame.data(), 512, &written, nullptr));
        EXPECT_EQ(written, 512u);
        EXPECT_TRUE(CloseHandle(h));
        EXPECT_EQ(read_whole(cmd), frame);

        uint8_t* buffer = area + c.skew;
        DWORD count = 0;
        ASSERT_TRUE(read_reply("D:\\K-STREAM.DMP", 0x8000, buffer, c.length, &count));
        EXPECT_EQ(count, c.length);
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + c.length),
                  std::vector<uint8_t>(contents.begin() + 0x8000, contents.begin() + 0x8000 + c.length));

        // Another writer answers; the very next reads show its bytes.
        const std::vector<uint8_t> answer = pattern_bytes(8192, 0x77);
        int fd = open(reply.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, answer.data(), answer.size(), 0), static_cast<ssize_t>(answer.size()));
        ASSERT_EQ(pwrite(fd, answer.data(), 2048, 0x8000), 2048);
        close(fd);
        ASSERT_TRUE(read_reply("d:\\K-STREAM.DMP", 0x8000, buffer, c.length, &count));
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + c.length),
                  std::vector<uint8_t>(answer.begin(), answer.begin() + c.length));
        ASSERT_TRUE(read_reply("D:\\K-STREAM.DMP", 0, buffer, 8192, &count));
        EXPECT_EQ(count, 8192u);
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 8192), answer);

        // A read across the end of the file stops there.
        ASSERT_TRUE(read_reply("D:\\K-STREAM.DMP", 0xFC00, buffer, 2048, &count));
        EXPECT_EQ(count, 1024u);
    }
}

// Bytes this process has fetched from storage, or -1 when the kernel does
// not count them.
long long storage_reads() {
    std::ifstream in("/proc/self/io");
    std::string key;
    long long value;
    while (in >> key >> value)
        if (key == "read_bytes:") return value;
    return -1;
}

// An unbuffered read must fetch from the device even when the page cache
// holds the range, the way a reply changed by the reader's firmware must be
// seen; on a disk directory the kernel's storage counter shows whether it
// did.
TEST(UnbufferedRead, ReachesStorageThoughTheCacheHoldsTheRange) {
    TempDir root;
    const fs::path reply = root.path() / "K-STREAM.DMP";
    write_file(reply, pattern_bytes(0x10000, 9));
    int fd = open(reply.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    fsync(fd);
    // A cold plain read must count, or this file system has no counter.
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    long long before = storage_reads();
    std::vector<uint8_t> cold(0x10000);
    ASSERT_EQ(pread(fd, cold.data(), cold.size(), 0), static_cast<ssize_t>(cold.size()));
    if (before < 0 || storage_reads() == before) {
        close(fd);
        GTEST_SKIP() << "no storage read counter for " << root.path();
    }

    struct Case {
        const char* what;  // what the case shows
        uint32_t offset;   // where the read starts
        uint32_t length;   // bytes asked
    };
    const Case cases[] = {
        {"two blocks, as the bounced reads", 0x8000, 2048},
        {"one block at the start of the file", 0, 1024},
        {"an 8 KB piece", 0, 8192},
    };
    alignas(4096) static uint8_t area[8192];
    uint8_t seed = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh contents, written through the cache and on the disk: the
        // cache holds all of them in whatever blocks the kernel chose.
        const std::vector<uint8_t> contents = pattern_bytes(0x10000, ++seed);
        ASSERT_EQ(pwrite(fd, contents.data(), contents.size(), 0), static_cast<ssize_t>(contents.size()));
        ASSERT_EQ(fsync(fd), 0);
        before = storage_reads();
        DWORD count = 0;
        ASSERT_TRUE(read_reply(reply.c_str(), c.offset, area, c.length, &count));
        EXPECT_EQ(count, c.length);
        EXPECT_GE(storage_reads() - before, c.length);
        EXPECT_EQ(std::vector<uint8_t>(area, area + c.length),
                  std::vector<uint8_t>(contents.begin() + c.offset, contents.begin() + c.offset + c.length));
    }
    close(fd);
}

// Without the system's buffering Windows reads whole sectors only: from an
// offset, of a length and into a buffer address that are multiples of 512.
// Any other such read fails as there, moves nothing and leaves the position;
// a buffered handle takes the same read.
TEST(UnbufferedRead, RefusesWhatWindowsRefuses) {
    enum Where { VOLUME, DISK, TMPFS };
    struct Case {
        const char* what;  // what the case shows
        Where where;       // the file's place
        uint32_t offset;   // where the read starts
        uint32_t length;   // bytes asked
        size_t skew;       // bytes the buffer lies past a 4096 boundary
        bool refused;      // an unbuffered handle refuses it
    };
    const Case cases[] = {
        {"volume, whole sectors", VOLUME, 0x8000, 2048, 0, false},
        {"volume, a buffer one byte off", VOLUME, 0x8000, 2048, 1, true},
        {"volume, a length of no whole sectors", VOLUME, 0, 1500, 0, true},
        {"volume, an offset inside a sector", VOLUME, 0x8010, 1024, 0, true},
        {"volume, a buffer aligned to 256 only", VOLUME, 0, 1024, 256, true},
        {"disk file, whole sectors into a sector-aligned buffer", DISK, 0x400, 512, 512, false},
        {"disk file, a buffer one byte off", DISK, 0, 8192, 1, true},
        {"disk file, a length of no whole sectors", DISK, 0x8000, 1500, 0, true},
        {"disk file, an offset inside a sector", DISK, 0x3F0, 1024, 0, true},
        {"tmpfs file, a buffer three bytes off and a length of no whole sectors", TMPFS, 0, 1500, 3, true},
    };
    const std::vector<uint8_t> contents = pattern_bytes(0x10000, 6);
    alignas(4096) static uint8_t area[3 * 4096];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryVolume volume;
        volume.files["K-STREAM.DMP"] = contents;
        attach_volume('D', &volume, DRIVE_REMOVABLE, "");
        const fs::path parent = c.where == TMPFS ? fs::path("/dev/shm") : fs::temp_directory_path();
        if (!fs::is_directory(parent)) continue;
        TempDir root(parent);
        write_file(root.path() / "K-STREAM.DMP", contents);
        const std::string path = c.where == VOLUME ? "D:\\K-STREAM.DMP" : (root.path() / "K-STREAM.DMP").string();
        uint8_t* buffer = area + c.skew;
        for (DWORD flags : {static_cast<DWORD>(FILE_FLAG_NO_BUFFERING), 0u}) {
            const bool refused = c.refused && flags != 0;
            SCOPED_TRACE(flags ? "unbuffered" : "buffered");
            std::memset(area, 0xEE, sizeof area);
            HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, flags, nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            ASSERT_EQ(SetFilePointer(h, static_cast<LONG>(c.offset), nullptr, FILE_BEGIN), c.offset);
            DWORD count = 77;
            SetLastError(ERROR_SUCCESS);
            const BOOL good = ReadFile(h, buffer, c.length, &count, nullptr);
            EXPECT_EQ(good == FALSE, refused);
            if (refused) {
                EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
                EXPECT_EQ(count, 0u);
                EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), c.offset) << "the position moved";
                EXPECT_EQ(std::vector<uint8_t>(area, area + sizeof area), std::vector<uint8_t>(sizeof area, 0xEE))
                    << "a refused read moved bytes";
            } else {
                EXPECT_EQ(count, c.length);
                EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + c.length),
                          std::vector<uint8_t>(contents.begin() + c.offset, contents.begin() + c.offset + c.length));
            }
            CloseHandle(h);
        }
        detach_volume('D');
    }
}

TEST(HostFile, WriteStoppedByAnErrorFails) {
    TempDir root;
    const fs::path path = root.path() / "dump.sfc";
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const std::vector<uint8_t> data = pattern_bytes(2048, 3);
    DWORD written = 0;
    BOOL good;
    {
        // A file size limit lets the first 1000 bytes out and refuses the rest.
        FileSizeLimit limit(1000);
        good = WriteFile(h, data.data(), 2048, &written, nullptr);
    }
    CloseHandle(h);
    EXPECT_FALSE(good);
    EXPECT_EQ(written, 1000u);
}

TEST(HostFile, PlainReadsAndSeeks) {
    TempDir root;
    const fs::path path = root.path() / "image.sfc";
    const std::vector<uint8_t> contents = pattern_bytes(5000, 2);
    write_file(path, contents);
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), 5000u);
    EXPECT_EQ(SetFilePointer(h, -1000, nullptr, FILE_CURRENT), 4000u);
    EXPECT_EQ(SetFilePointer(h, -5000, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    std::vector<uint8_t> buffer(2000);
    DWORD count = 0;
    ASSERT_TRUE(ReadFile(h, buffer.data(), 2000, &count, nullptr));
    EXPECT_EQ(count, 1000u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 1000, contents.begin() + 4000));
    ASSERT_TRUE(ReadFile(h, buffer.data(), 2000, &count, nullptr));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(WriteFile(h, buffer.data(), 10, &count, nullptr));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(read_whole(path), contents);
    EXPECT_EQ(CreateFileA(root.path().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(CreateFileA((root.path() / "none").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_NO_BUFFERING, nullptr),
              INVALID_HANDLE_VALUE);
}

// What is not a regular file never opens, and its open never waits: a FIFO
// without a partner would hold the open (and every read or write) for good.
TEST(HostFile, SpecialFilesAreRefusedWithoutWaiting) {
    TempDir root;
    const fs::path fifo = root.path() / "pipe";
    ASSERT_TRUE(make_fifo(fifo.string()));
    const fs::path socket_path = root.path() / "sock";
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    struct Case {
        const char* what;   // what the case shows
        fs::path path;      // what is opened
        DWORD access;       // desired access
        DWORD disposition;  // creation disposition
    };
    const Case cases[] = {
        {"a FIFO read as the user's file", fifo, GENERIC_READ, OPEN_EXISTING},
        {"a FIFO saved to", fifo, GENERIC_WRITE, CREATE_ALWAYS},
        {"a FIFO opened for both", fifo, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS},
        {"a FIFO emptied", fifo, GENERIC_WRITE, TRUNCATE_EXISTING},
        {"a socket", socket_path, GENERIC_READ, OPEN_EXISTING},
        {"a device", "/dev/null", GENERIC_WRITE, OPEN_EXISTING},
        {"a folder", root.path(), GENERIC_READ, OPEN_ALWAYS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FifoGuard guard(fifo.string(), 1000);
        guard.arm();
        SetLastError(ERROR_SUCCESS);
        HANDLE h = CreateFileA(c.path.c_str(), c.access, 0, nullptr, c.disposition, 0, nullptr);
        const DWORD error = GetLastError();
        guard.disarm();
        EXPECT_FALSE(guard.released()) << "the open waited";
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        EXPECT_EQ(error, ERROR_ACCESS_DENIED);
        EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
    }
    close(sock);
}

// A share mode of 0 keeps every other opener out while the handle is open,
// in this process or another, as Windows does; once it is closed the others
// open. A refused open leaves the file as it was.
TEST(HostFile, ShareModeZeroKeepsOtherOpenersOut) {
    const DWORD BOTH = FILE_SHARE_READ | FILE_SHARE_WRITE;
    struct Case {
        const char* what;     // what the case shows
        DWORD first_access;   // the first handle's access
        DWORD first_share;    // and share mode
        DWORD second_access;  // the second opener's access
        DWORD second_share;   // its share mode
        DWORD disposition;    // its creation disposition
        bool shared;          // it opens while the first handle is open
    };
    const Case cases[] = {
        {"an unshared writer keeps a second one out", GENERIC_WRITE, 0, GENERIC_WRITE, 0, CREATE_ALWAYS, false},
        {"an unshared writer keeps a sharing reader out", GENERIC_WRITE, 0, GENERIC_READ, BOTH, OPEN_EXISTING,
         false},
        {"an unshared reader keeps a writer out", GENERIC_READ, 0, GENERIC_WRITE, BOTH, OPEN_EXISTING, false},
        {"a sharing reader keeps an unshared writer out", GENERIC_READ, BOTH, GENERIC_WRITE, 0, CREATE_ALWAYS,
         false},
        {"two that share both open", GENERIC_READ, BOTH, GENERIC_READ | GENERIC_WRITE, BOTH, OPEN_EXISTING, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root;
        const fs::path path = root.path() / "CMD.CMD";
        write_file(path, {'o', 'l', 'd'});
        HANDLE first = CreateFileA(path.c_str(), c.first_access, c.first_share, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        HANDLE second = CreateFileA(path.c_str(), c.second_access, c.second_share, nullptr, c.disposition, 0, nullptr);
        EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.shared);
        if (second != INVALID_HANDLE_VALUE) {
            CloseHandle(second);
        } else {
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
            EXPECT_EQ(read_whole(path), (std::vector<uint8_t> {'o', 'l', 'd'}));
        }
        EXPECT_TRUE(CloseHandle(first));
        second = CreateFileA(path.c_str(), c.second_access, c.second_share, nullptr, c.disposition, 0, nullptr);
        EXPECT_NE(second, INVALID_HANDLE_VALUE) << "the first handle is closed";
        if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
    }
}

// The moves and deletes that a save relies on, with the refusals Windows
// documents: no replacing without REPLACE_EXISTING, never a folder, never a
// file that a handle holds open. So on every file system: one with the
// rename that refuses a taken name, one without it that has links (FUSE
// NTFS), and one with neither (FUSE exFAT).
TEST(HostFile, MovesAndDeletesAsWindowsDoes) {
    enum Target { NONE, FILE, FOLDER, HELD, LINK };
    struct Case {
        const char* what;  // what the case shows
        Target target;     // what stands at the new name
        DWORD flags;       // flags of MoveFileExA
        DWORD error;       // ERROR_SUCCESS when the move is made
    };
    const DWORD REPLACE = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    const Case cases[] = {
        {"to a free name", NONE, 0, ERROR_SUCCESS},
        {"over a file, not asked to replace it", FILE, MOVEFILE_WRITE_THROUGH, ERROR_ALREADY_EXISTS},
        {"over a link to nothing, not asked to replace it", LINK, 0, ERROR_ALREADY_EXISTS},
        {"over a file, replacing it", FILE, REPLACE, ERROR_SUCCESS},
        {"over a folder", FOLDER, REPLACE, ERROR_ACCESS_DENIED},
        {"over a file a handle holds", HELD, REPLACE, ERROR_SHARING_VIOLATION},
    };
    struct Kind {
        const char* what;         // the file system
        bool no_replace_rename;   // it has the rename that refuses a taken name
        NameSteps steps;          // Moves: it has no links either
    };
    const Kind kinds[] = {
        {"every rename", true, NameSteps::Exchange},
        {"no rename that refuses a taken name, links", false, NameSteps::Link},
        {"neither that rename nor links", false, NameSteps::Moves},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.what);
        clear_file_faults();
        limit_name_steps(kind.steps);
        if (!kind.no_replace_rename) refuse_no_replace_rename();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            TempDir root;
            const fs::path from = root.path() / "new.tmp";
            const fs::path to = root.path() / "dump.sfc";
            write_file(from, {'n', 'e', 'w'});
            if (c.target == FOLDER) fs::create_directory(to);
            if (c.target == FILE || c.target == HELD) write_file(to, {'o', 'l', 'd'});
            if (c.target == LINK) fs::create_symlink("nowhere", to);
            HANDLE held = c.target == HELD ? CreateFileA(to.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                         OPEN_EXISTING, 0, nullptr)
                                           : INVALID_HANDLE_VALUE;
            const BOOL moved = MoveFileExA(from.c_str(), to.c_str(), c.flags);
            EXPECT_EQ(moved != FALSE, c.error == ERROR_SUCCESS);
            EXPECT_EQ(fs::exists(from), !moved);
            if (moved) {
                EXPECT_EQ(read_whole(to), (std::vector<uint8_t> {'n', 'e', 'w'}));
                struct stat st;
                ASSERT_EQ(stat(to.c_str(), &st), 0);
                EXPECT_EQ(st.st_nlink, 1u) << "the old name stays a second name";
            } else {
                EXPECT_EQ(GetLastError(), c.error);
            }
            if (c.target == FILE && !moved) {
                EXPECT_EQ(read_whole(to), (std::vector<uint8_t> {'o', 'l', 'd'}));
            }
            if (c.target == LINK) {
                EXPECT_TRUE(fs::is_symlink(to));
            }

            // A held file is not deleted either; once let go, it is.
            if (c.target == HELD) {
                EXPECT_FALSE(DeleteFileA(to.c_str()));
                EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
                CloseHandle(held);
                EXPECT_TRUE(DeleteFileA(to.c_str()));
                EXPECT_FALSE(fs::exists(to));
            }
        }
    }
    clear_file_faults();
    TempDir root;
    EXPECT_FALSE(DeleteFileA((root.path() / "none").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(DeleteFileA(root.path().c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// The final path of a handle is the file's own, every link on the way
// followed; a buffer too small is told the size it needs.
TEST(HostFile, FinalPathFollowsLinks) {
    TempDir root;
    fs::create_directory(root.path() / "real");
    const fs::path file = fs::canonical(root.path() / "real") / "dump.sfc";
    write_file(file, {1});
    fs::create_symlink(file, root.path() / "link.sfc");
    HANDLE h = CreateFileA((root.path() / "link.sfc").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char small[4];
    EXPECT_EQ(GetFinalPathNameByHandleA(h, small, sizeof small, FILE_NAME_NORMALIZED), file.string().size() + 1);
    std::vector<char> path(file.string().size() + 1);
    EXPECT_EQ(GetFinalPathNameByHandleA(h, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED),
              file.string().size());
    EXPECT_STREQ(path.data(), file.c_str());
    CloseHandle(h);
}

TEST(BadArguments, AnswerAsWindowsDoesWithoutThrowing) {
    TempDir root;
    const fs::path path = root.path() / "f.bin";
    write_file(path, pattern_bytes(64, 1));
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_NO_BUFFERING, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    uint8_t byte = 0;
    DWORD count = 77;
    EXPECT_NO_THROW({
        EXPECT_FALSE(ReadFile(h, nullptr, 16, &count, nullptr));
        EXPECT_EQ(count, 0u);
        EXPECT_FALSE(WriteFile(h, nullptr, 16, &count, nullptr));
        EXPECT_TRUE(ReadFile(h, &byte, 0, nullptr, nullptr));
        for (HANDLE bad : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
            count = 77;
            EXPECT_FALSE(ReadFile(bad, &byte, 1, &count, nullptr));
            EXPECT_EQ(count, 0u);
            EXPECT_FALSE(WriteFile(bad, &byte, 1, &count, nullptr));
            EXPECT_EQ(SetFilePointer(bad, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
            EXPECT_FALSE(CloseHandle(bad));
        }
        EXPECT_EQ(SetFilePointer(h, 0, nullptr, 7), INVALID_SET_FILE_POINTER);
        EXPECT_EQ(CreateFileA(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(CreateFileA("", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetDriveTypeA(nullptr), DRIVE_NO_ROOT_DIR);
        EXPECT_EQ(GetDriveTypeA(""), DRIVE_NO_ROOT_DIR);
        EXPECT_FALSE(GetVolumeInformationA(nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0));
        EXPECT_TRUE(GetVolumeInformationA("C:", nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0));
        attach_volume('#', nullptr, DRIVE_REMOVABLE, "");
        detach_volume('#');
    });
    EXPECT_TRUE(CloseHandle(h));
}

}  // namespace
