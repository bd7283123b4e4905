// The reader's drive on a real block device. The reader's firmware changes
// the reply file's sectors behind the host's back and takes the command file
// from its sectors, so every reply read must reach the device and every
// command write must be on the device when it returns. A small ext4 volume
// on a loop device stands in for the reader's drive here: the page cache of
// a real file system is what a stale read would come from.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "link/reader_link.h"
#include "platform/win_api.h"
#include "support/loop_volume.h"
#include "support/odd_files.h"
#include "support/sim_fixture.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t PAGE = EXT4_BLOCK_BYTES;    // the volume's block size
constexpr uint32_t REPLY_SIZE = 0x400000;      // the reader's 4 MB reply file
constexpr uint32_t IMAGE_SIZE = 24 * 1024 * 1024;

// Page-aligned memory, as direct I/O asks.
struct AlignedBuffer {
    explicit AlignedBuffer(size_t size)
        : bytes(static_cast<uint8_t*>(std::aligned_alloc(PAGE, size)), std::free), size(size) {}
    uint8_t* data() const { return bytes.get(); }
    std::unique_ptr<uint8_t, void (*)(void*)> bytes;
    size_t size;
};

// Where the byte at `offset` of a file lies on the volume's device; -1 while
// the file system keeps it nowhere on the device (a hole, a write still held
// back in memory).
int64_t device_offset_of(const fs::path& file, uint64_t offset) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    alignas(fiemap) uint8_t request[sizeof(fiemap) + sizeof(fiemap_extent)] = {};
    fiemap* map = reinterpret_cast<fiemap*>(request);
    map->fm_start = offset;
    map->fm_length = 1;
    map->fm_extent_count = 1;
    const bool asked = ioctl(fd, FS_IOC_FIEMAP, map) == 0;
    close(fd);
    if (!asked || map->fm_mapped_extents != 1) return -1;
    const fiemap_extent& e = map->fm_extents[0];
    const uint32_t not_on_device = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_ENCODED |
                                   FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED |
                                   FIEMAP_EXTENT_UNWRITTEN;
    if ((e.fe_flags & not_on_device) || offset < e.fe_logical || offset >= e.fe_logical + e.fe_length)
        return -1;
    return static_cast<int64_t>(e.fe_physical + (offset - e.fe_logical));
}

// Changes whole blocks of a file on the volume's storage, past the file
// system and its cache, as the reader's firmware does. The kernel refuses
// writes to a mounted block device, so they go to the image under it.
bool change_behind(const LoopVolume& volume, const fs::path& file, uint32_t offset,
                   const std::vector<uint8_t>& bytes) {
    int fd = open(volume.image().c_str(), O_WRONLY | O_DIRECT | O_DSYNC | O_CLOEXEC);
    if (fd < 0) fd = open(volume.image().c_str(), O_WRONLY | O_DSYNC | O_CLOEXEC);  // no direct I/O there
    if (fd < 0) return false;
    AlignedBuffer block(PAGE);
    bool good = bytes.size() % PAGE == 0 && offset % PAGE == 0;
    for (uint32_t done = 0; good && done < bytes.size(); done += PAGE) {
        const int64_t at = device_offset_of(file, offset + done);
        std::memcpy(block.data(), bytes.data() + done, PAGE);
        good = at >= 0 && pwrite(fd, block.data(), PAGE, at) == static_cast<ssize_t>(PAGE);
    }
    close(fd);
    return good;
}

// What a plain, cached read of the file gives.
std::vector<uint8_t> read_cached(const fs::path& file, uint32_t offset, uint32_t length) {
    std::vector<uint8_t> bytes(length);
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const bool good = fd >= 0 && pread(fd, bytes.data(), length, offset) == static_cast<ssize_t>(length);
    if (fd >= 0) close(fd);
    return good ? bytes : std::vector<uint8_t>();
}

// Lets go of the file's clean cached blocks, so that the next cached read
// fetches them from the device.
bool drop_cache(const fs::path& file) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const bool good = fd >= 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    if (fd >= 0) close(fd);
    return good;
}

bool write_synced(const fs::path& file, const std::vector<uint8_t>& bytes) {
    const int fd = open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool good = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && fsync(fd) == 0;
    close(fd);
    return good;
}

std::vector<uint8_t> slice(const std::vector<uint8_t>& bytes, uint32_t offset, uint32_t length) {
    return std::vector<uint8_t>(bytes.begin() + offset, bytes.begin() + offset + length);
}

}  // namespace

// The loop device's name is what losetup printed on its standard output and
// nothing else: a warning on its error stream, whatever device it names, is
// never taken for the device to unmount and detach.
TEST(BlockDevice, LoopDeviceIsNamedByTheStandardOutputAlone) {
    struct Case {
        const char* what;    // what the case shows
        const char* script;  // what the stand-in for losetup prints
        const char* device;  // the device taken, empty for none
    };
    const Case cases[] = {
        {"the name alone", "echo /dev/loop7", "/dev/loop7"},
        {"a warning naming another device after it", "echo /dev/loop7; echo /dev/loop9 >&2", "/dev/loop7"},
        {"a warning before it", "echo 'losetup: /dev/loop9: busy' >&2; echo /dev/loop7", "/dev/loop7"},
        {"a name on the error stream only", "echo /dev/loop9 >&2", ""},
        {"a failed run", "echo /dev/loop7; exit 1", ""},
        {"two names", "echo /dev/loop7; echo /dev/loop8", ""},
        {"no number", "echo /dev/loop", ""},
    };
    const std::string sh = find_program("sh");
    ASSERT_FALSE(sh.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(attached_loop_device(run_program({sh, "-c", c.script})), c.device);
    }
}

TEST(BlockDevice, RepliesComeFromTheDeviceAndCommandsAreOnItAtOnce) {
    // With 512-byte sectors direct I/O takes every read the link makes; with
    // 4096-byte sectors it refuses the 2 KB ones, which go past the page
    // cache instead. Either way each read must show what the device holds.
    for (uint32_t sector_size : {512u, 4096u}) {
        SCOPED_TRACE("sectors of " + std::to_string(sector_size) + " bytes");
        LoopVolume volume(FileSystem::Ext4, IMAGE_SIZE, sector_size);
        const std::string missing = volume.set_up();
        if (!missing.empty()) GTEST_SKIP() << missing;

        // The reply file as the device holds it, kept up to date with every
        // change made behind the file system's back.
        std::vector<uint8_t> on_device(REPLY_SIZE);
        for (size_t i = 0; i < on_device.size(); ++i) on_device[i] = static_cast<uint8_t>(i * 7 + (i >> 9) + 3);
        std::memcpy(on_device.data() + IDENTITY_OFFSET, "SFC_KVX38_FW307", 16);
        const fs::path reply = volume.root() / "K-STREAM.DMP";
        const fs::path command = volume.root() / "CMD.CMD";
        ASSERT_TRUE(write_synced(reply, on_device));
        ASSERT_TRUE(write_synced(command, std::vector<uint8_t>(2 * PAGE, 0xEE)));
        volume.offer_as_drive();

        ASSERT_EQ(link_find_reader(0, nullptr), 1);
        EXPECT_EQ(drive_letter, 'D');
        EXPECT_STREQ(reader_identity, "SFC_KVX38_FW307");
        char reply_path[20];
        link_reply_path(reply_path, sizeof reply_path);

        struct Case {
            const char* what;  // what the case shows
            bool search;       // read by the reader search instead of link_read_file
            uint32_t offset;   // where the read starts
            uint32_t length;   // bytes asked
            size_t skew;       // bytes the buffer lies past a page boundary
        };
        const Case cases[] = {
            {"the identity, read by the search", true, IDENTITY_OFFSET, IDENTITY_SIZE, 0},
            {"the identity, a bounced read at 0x8000", false, IDENTITY_OFFSET, IDENTITY_SIZE, 0},
            {"8 KB at 0 straight into an aligned buffer", false, 0, 8192, 0},
            {"8 KB at 0 into an unaligned buffer, through an aligned one", false, 0, 8192, 1},
            {"a short bounced read at 0", false, 0, 1, 0},
            {"a short bounced read across two blocks", false, 0x3F0, 1000, 0},
        };
        alignas(PAGE) static uint8_t area[3 * PAGE];
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const uint32_t first = c.offset / PAGE * PAGE;
            const uint32_t end = (c.offset + c.length + PAGE - 1) / PAGE * PAGE;
            // The page cache takes the blocks as the device holds them now.
            ASSERT_TRUE(drop_cache(reply));
            ASSERT_EQ(read_cached(reply, first, end - first), slice(on_device, first, end - first));
            const std::vector<uint8_t> old = slice(on_device, first, end - first);
            std::vector<uint8_t> changed = old;
            for (uint8_t& b : changed) b ^= 0xA5;
            ASSERT_TRUE(change_behind(volume, reply, first, changed));
            std::copy(changed.begin(), changed.end(), on_device.begin() + first);
            EXPECT_EQ(read_cached(reply, first, end - first), old)
                << "a cached read still gives the old bytes, so a read that went through the cache would show";

            uint8_t* buffer = area + c.skew;
            std::memset(buffer, 0, c.length);
            if (c.search) {
                ASSERT_EQ(link_find_reader(0, nullptr), 1);
                std::memcpy(buffer, reader_identity, IDENTITY_SIZE);
            } else {
                EXPECT_EQ(link_read_file(reply_path, buffer, c.length, c.offset), c.length);
            }
            EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + c.length), slice(on_device, c.offset, c.length));
        }

        // Each write of the command file is on the device when it returns. The
        // file is made anew by every write, so its blocks are looked up after it.
        for (uint32_t frames : {3u, 1u}) {
            SCOPED_TRACE(frames);
            std::vector<uint8_t> sent(frames * FRAME_SIZE, 0);
            for (uint32_t k = 0; k < frames; ++k) {
                sent[k * FRAME_SIZE + 1] = CMD_BUS_WRITE_BYTE & 0xFF;
                sent[k * FRAME_SIZE + 2] = CMD_BUS_WRITE_BYTE >> 8;
                sent[k * FRAME_SIZE + 7] = static_cast<uint8_t>(0x40 + k + frames);
            }
            ASSERT_EQ(link_send_frames(sent.data(), static_cast<uint32_t>(sent.size())), sent.size());
            const int64_t at = device_offset_of(command, 0);
            ASSERT_GE(at, 0) << "the frames have no place on the device yet";
            const int fd = open(volume.device().c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
            ASSERT_GE(fd, 0) << volume.device() << ": " << strerror(errno);
            AlignedBuffer block(PAGE);
            const ssize_t got = pread(fd, block.data(), PAGE, at);
            close(fd);
            ASSERT_EQ(got, static_cast<ssize_t>(PAGE));
            EXPECT_EQ(std::vector<uint8_t>(block.data(), block.data() + sent.size()), sent);
            EXPECT_EQ(fs::file_size(command), sent.size());
        }
    }
}

// Another program that locks the reader drive's root, as any program that
// may read it can, for longer than anyone waits: the search, a read of the
// reply file and a write of the command file each end within a few seconds,
// and each does its work.
TEST(BlockDevice, LockOnTheReaderDriveIsNotWaitedForGood) {
    LoopVolume volume(FileSystem::Ext4, IMAGE_SIZE);
    const std::string missing = volume.set_up();
    if (!missing.empty()) GTEST_SKIP() << missing;
    std::vector<uint8_t> reply(REPLY_SIZE, 0x5A);
    std::memcpy(reply.data() + IDENTITY_OFFSET, "SFC_KVX38_FW307", 16);
    ASSERT_TRUE(write_synced(volume.root() / "K-STREAM.DMP", reply));
    ASSERT_TRUE(write_synced(volume.root() / "CMD.CMD", std::vector<uint8_t>(FRAME_SIZE, 0)));
    volume.offer_as_drive();
    LockHolder holder(volume.root().string());
    ASSERT_TRUE(holder.holds()) << "the other program could not lock the drive's root";

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(link_find_reader(0, nullptr), 1);
    EXPECT_STREQ(reader_identity, "SFC_KVX38_FW307");
    char reply_path[20];
    link_reply_path(reply_path, sizeof reply_path);
    alignas(PAGE) static uint8_t buffer[8192];
    EXPECT_EQ(link_read_file(reply_path, buffer, sizeof buffer, 0), sizeof buffer);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + sizeof buffer), slice(reply, 0, sizeof buffer));
    std::vector<uint8_t> frame(FRAME_SIZE, 0);
    frame[1] = CMD_BUS_WRITE_BYTE & 0xFF;
    frame[2] = CMD_BUS_WRITE_BYTE >> 8;
    EXPECT_EQ(link_send_frames(frame.data(), FRAME_SIZE), FRAME_SIZE);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "waited for the lock";
    EXPECT_EQ(read_file((volume.root() / "CMD.CMD").string()), frame);
}
