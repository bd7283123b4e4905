// The user's files and CRC-32.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <vector>

#include "link/reader_link.h"
#include "platform/file_faults.h"
#include "support/odd_files.h"
#include "support/save_cut_off.h"
#include "support/sim_fixture.h"
#include "support/traffic.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 5);
    return bytes;
}

// Bytes other than `counting`'s, for the new file of a save.
std::vector<uint8_t> new_bytes(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    return bytes;
}

// The names in `dir`, whatever their kind.
std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

}  // namespace

TEST(Crc32, KnownValues) {
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        uint32_t crc;
    };
    const char* digits = "123456789";
    const Case cases[] = {
        {"the nine digits", std::vector<uint8_t>(digits, digits + 9), 0xCBF43926u},
        {"no bytes", {}, 0},
        {"blank 512 KB area, erased", std::vector<uint8_t>(0x80000, 0xFF), 0x504BF849u},
        {"blank 512 KB area, zeros", std::vector<uint8_t>(0x80000, 0x00), 0x75660AACu},
        {"empty SRAM", std::vector<uint8_t>(0x8000, 0x00), 0x011FFCA6u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(crc32_of(c.data.data(), static_cast<uint32_t>(c.data.size())), c.crc) << c.what;
}

TEST(LoadFile, ReadsUpToTheLengthAskedFor) {
    struct Case {
        const char* what;
        int file_size;      // -1: no file
        uint32_t length, offset;
        uint32_t count;     // bytes loaded
    };
    const Case cases[] = {
        {"file longer than asked", 600, 512, 0, 512},
        {"file shorter than asked", 300, 512, 0, 300},
        {"exactly the length", 512, 512, 0, 512},
        {"empty file", 0, 512, 0, 0},
        {"missing file", -1, 512, 0, 0},
        {"from an offset", 600, 512, 100, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::vector<uint8_t> contents = counting(c.file_size > 0 ? c.file_size : 0);
        if (c.file_size >= 0) write_file(dir.path("in.bin"), contents);
        std::vector<uint8_t> buffer(1024, 0xEE);
        EXPECT_EQ(load_file_at(dir.path("in.bin").c_str(), buffer.data(), c.length, c.offset), c.count);
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + c.count, contents.begin() + c.offset));
        EXPECT_EQ(buffer[c.count], 0xEE) << "nothing beyond what was loaded";
    }
}

TEST(LoadFile, FolderIsNotAFile) {
    TempDir dir;
    uint8_t buffer[16];
    EXPECT_EQ(load_file_at(dir.dir().c_str(), buffer, sizeof buffer, 0), 0u);
}

// Whatever count a volume claims, a load gives no more than its length.
TEST(LoadFile, NeverMoreThanTheLength) {
    for (uint32_t extra : {1u, 0x400000u}) {
        SCOPED_TRACE(extra);
        BoastingVolume volume("ROM.SFC", counting(1024), extra);
        AttachedVolume attached('G', &volume, DRIVE_FIXED);
        std::vector<uint8_t> buffer(512);
        EXPECT_EQ(load_file_at("G:\\ROM.SFC", buffer.data(), 512, 0), 0u);
    }
}

TEST(LoadFile, NullBufferOpensNothing) {
    RecordingVolume volume;
    AttachedVolume attached('F', &volume, DRIVE_REMOVABLE);
    EXPECT_EQ(load_file_at("F:\\K-STREAM.DMP", nullptr, 512, 0), 0u);
    EXPECT_TRUE(volume.log.empty());
}

TEST(SaveFile, WritesExactlyTheLength) {
    struct Case {
        const char* what;
        int existing_size;  // -1: no file before
        uint32_t length;
    };
    const Case cases[] = {
        {"new file", -1, 512},
        {"over a longer file", 4096, 512},
        {"over a shorter file", 100, 512},
        {"no bytes: an empty file", 4096, 0},
        {"no bytes, new file", -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        if (c.existing_size >= 0) write_file(dir.path("out.bin"), std::vector<uint8_t>(c.existing_size, 0x55));
        std::vector<uint8_t> data = counting(c.length);
        EXPECT_EQ(save_file(dir.path("out.bin").c_str(), data.data(), c.length), c.length);
        ASSERT_TRUE(file_exists(dir.path("out.bin")));
        EXPECT_EQ(read_file(dir.path("out.bin")), data);
    }
}

TEST(SaveFile, MissingFolderGivesZero) {
    TempDir dir;
    uint8_t data[16] = {};
    EXPECT_EQ(save_file(dir.path("no-such-folder/out.bin").c_str(), data, sizeof data), 0u);
    EXPECT_FALSE(file_exists(dir.path("no-such-folder")));
}

// A save that cannot be made in full leaves what stood at the name as it was,
// and no other file beside it.
TEST(SaveFile, FailedSaveKeepsTheOldFile) {
    enum Target { OLD_FILE, HELD_FILE, FOLDER, FIFO };
    struct Case {
        const char* what;  // what the case shows
        Target target;     // what stands at the name
        rlim_t limit;      // the file size limit during the save, 0 for none
    };
    const Case cases[] = {
        {"the disk refuses the write after 1000 bytes", OLD_FILE, 1000},
        {"another opener holds the file without sharing", HELD_FILE, 0},
        {"a folder takes the name", FOLDER, 0},
        {"a FIFO takes the name", FIFO, 0},
    };
    const std::vector<uint8_t> old = counting(600);
    const std::vector<uint8_t> data = std::vector<uint8_t>(4096, 0x3C);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.path("dump.sfc");
        if (c.target == FOLDER) fs::create_directory(path);
        if (c.target == FIFO) {
            ASSERT_TRUE(make_fifo(path));
        }
        if (c.target == OLD_FILE || c.target == HELD_FILE) write_file(path, old);
        HANDLE held = c.target == HELD_FILE
                          ? CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr)
                          : INVALID_HANDLE_VALUE;
        uint32_t saved;
        {
            FileSizeLimit limit(c.limit ? c.limit : RLIM_INFINITY);
            FifoGuard guard(path, 1000);
            if (c.target == FIFO) guard.arm();
            saved = save_file(path.c_str(), data.data(), static_cast<uint32_t>(data.size()));
            guard.disarm();
            EXPECT_FALSE(guard.released()) << "the save waited on the FIFO";
        }
        if (held != INVALID_HANDLE_VALUE) CloseHandle(held);

        EXPECT_EQ(saved, 0u);
        EXPECT_EQ(names_in(dir.dir()), std::set<std::string> {"dump.sfc"});
        const fs::file_type kind = fs::symlink_status(path).type();
        if (c.target == FOLDER) {
            EXPECT_EQ(kind, fs::file_type::directory);
        } else if (c.target == FIFO) {
            EXPECT_EQ(kind, fs::file_type::fifo);
        } else {
            EXPECT_EQ(read_file(path), old);
        }
    }
}

// The new file takes the old one's place as the old one stood: a link stays a
// link and leads to the new bytes, and the permission bits are the old ones,
// the group's write included, which the umask would take from a new file.
TEST(SaveFile, ReplacementKeepsLinksAndPermissionBits) {
    struct Case {
        const char* what;   // what the case shows
        bool through_link;  // the path chosen is a link to the file
        mode_t mode;        // the file's permission bits
    };
    const Case cases[] = {
        {"owner only", false, 0600},
        {"group may write", false, 0664},
        {"through a link to a file in another folder", true, 0640},
    };
    const mode_t old_umask = umask(022);
    const std::vector<uint8_t> data = counting(2000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        fs::create_directory(dir.path("real"));
        const std::string file = dir.path("real/dump.sfc");
        write_file(file, counting(100));
        chmod(file.c_str(), c.mode);
        const std::string chosen = c.through_link ? dir.path("link.sfc") : file;
        if (c.through_link) fs::create_symlink("real/dump.sfc", chosen);

        EXPECT_EQ(save_file(chosen.c_str(), data.data(), static_cast<uint32_t>(data.size())), data.size());

        EXPECT_EQ(read_file(file), data);
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(names_in(dir.path("real")), std::set<std::string> {"dump.sfc"});
        if (c.through_link) {
            EXPECT_TRUE(fs::is_symlink(chosen));
            EXPECT_EQ(fs::read_symlink(chosen), "real/dump.sfc");
            EXPECT_EQ(names_in(dir.dir()), (std::set<std::string> {"link.sfc", "real"}));
        }
    }
    umask(old_umask);
}

namespace {

// Who makes a save: the superuser, or a user of no special rights.
enum Saver { ROOT, OWNER, COLLEAGUE };
constexpr uid_t OWNER_ID = 4321;      // the user whose file it is
constexpr uid_t COLLEAGUE_ID = 4322;  // another user, in the owner's group
constexpr gid_t SHARED_GROUP = 4300;  // the group they share

// Exit codes of the saving child.
constexpr int SAVED = 0;
constexpr int NOT_SAVED = 1;
constexpr int CANNOT_SET_UP = 77;

// Runs the save in a child process as `saver`, without /proc where asked,
// with the files it writes capped at `size_limit` bytes when that is not 0,
// and answers SAVED, NOT_SAVED or CANNOT_SET_UP. Where `fifo` is given, a
// child that has not ended within a second may be waiting on that FIFO: its
// other end is opened so that the child goes on, and `waited` tells so.
// (The parent looks after it, not a thread: a thread in the parent at the
// fork could leave the child a lock that no one lets go.)
int save_in_child(Saver saver, bool without_proc, const std::string& path, const std::vector<uint8_t>& data,
                  rlim_t size_limit = 0, const std::string& fifo = std::string(), bool* waited = nullptr) {
    const pid_t pid = fork();
    if (pid < 0) return CANNOT_SET_UP;
    if (pid == 0) {
        const rlimit limit {size_limit, size_limit};
        if (size_limit && (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0))
            _exit(CANNOT_SET_UP);
        if (without_proc && (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                             umount2("/proc", MNT_DETACH) != 0 || access("/proc/self/fd", F_OK) == 0))
            _exit(CANNOT_SET_UP);
        if (saver != ROOT) {
            const uid_t id = saver == OWNER ? OWNER_ID : COLLEAGUE_ID;
            const gid_t groups[] = {SHARED_GROUP};
            if (setgroups(saver == COLLEAGUE ? 1 : 0, groups) != 0 || setgid(id) != 0 || setuid(id) != 0)
                _exit(CANNOT_SET_UP);
        }
        const uint32_t n = save_file(path.c_str(), data.data(), static_cast<uint32_t>(data.size()));
        _exit(n == data.size() ? SAVED : NOT_SAVED);
    }
    int status = 0;
    int other_end = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        const pid_t ended = waitpid(pid, &status, fifo.empty() || other_end >= 0 ? 0 : WNOHANG);
        if (ended == pid || (ended < 0 && errno != EINTR)) break;
        if (ended == 0 && std::chrono::steady_clock::now() >= deadline) {
            other_end = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (waited) *waited = true;
            if (other_end < 0) break;
        } else if (ended == 0) {
            usleep(10 * 1000);
        }
    }
    if (other_end >= 0) close(other_end);
    return WIFEXITED(status) ? WEXITSTATUS(status) : CANNOT_SET_UP;
}

struct Owner {
    uid_t uid;
    gid_t gid;
};

void set_owner(const std::string& path, Owner owner, mode_t mode) {
    ASSERT_EQ(chown(path.c_str(), owner.uid, owner.gid), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

}  // namespace

// A save over a file keeps what an overwrite kept, on the set-ups a user's
// machine has: where the new file cannot take the old one's place with all it
// had, the bytes are written over the old ones in place. Either way the file
// keeps its owner, group, permission bits and links, and the save succeeds
// exactly when the file holds the new bytes.
TEST(SaveFile, KeepsWhatAnOverwriteKept) {
    enum Way { PLAIN, SYMLINK, HARD_LINK };
    struct Case {
        const char* what;     // what the case shows
        Saver saver;          // who saves
        Owner folder_owner;   // the folder's owner and group
        mode_t folder_mode;   // and its mode
        Owner file_owner;     // the file's owner and group
        mode_t file_mode;     // and its mode
        Way way;              // how the path chosen leads to the file
        bool without_proc;    // no /proc is mounted
        bool leftover;        // a save cut off left its temporary file
        size_t disk_bytes;    // the size of the disk the folder is on; 0 for the usual one
        size_t old_size;      // the old file's bytes
        size_t new_size;      // the new file's bytes
        bool saved;           // the file holds the new bytes
    };
    const Owner root {0, 0}, owner {OWNER_ID, OWNER_ID}, shared {OWNER_ID, SHARED_GROUP};
    const size_t PAGE = 4096;
    const Case cases[] = {
        {"a folder the user cannot make files in, holding the user's file", OWNER, root, 0755, owner, 0644, PLAIN,
         false, false, 0, 600, 2000, true},
        {"a sticky shared folder holding another user's world-writable file", COLLEAGUE, root, 01777, owner, 0666,
         PLAIN, false, false, 0, 600, 2000, true},
        {"a link, in a folder of the user's, to a file in a folder the user cannot make files in", OWNER, root, 0755,
         owner, 0644, SYMLINK, false, false, 0, 600, 2000, true},
        {"the superuser saving a user's file leaves it the user's", ROOT, owner, 0755, owner, 0640, PLAIN, false,
         false, 0, 600, 2000, true},
        {"a group member saving a colleague's file leaves it the colleague's", COLLEAGUE, shared, 0775, shared, 0664,
         PLAIN, false, false, 0, 600, 2000, true},
        {"a file with a second name keeps it: both names show the new bytes", ROOT, root, 0755, root, 0644,
         HARD_LINK, false, false, 0, 600, 2000, true},
        {"a drop folder, written and entered but not read", OWNER, owner, 0300, owner, 0644, PLAIN, false, false, 0,
         600, 2000, true},
        {"a file that may only be written", OWNER, owner, 0755, owner, 0200, PLAIN, false, false, 0, 600, 2000, true},
        {"no /proc mounted", ROOT, root, 0755, root, 0644, PLAIN, true, false, 0, 600, 2000, true},
        {"no /proc mounted, through a link", ROOT, root, 0755, root, 0644, SYMLINK, true, false, 0, 600, 2000, true},
        {"a save cut off left its temporary and backup files: the next save clears them", ROOT, root, 0755, root, 0644, PLAIN,
         false, true, 0, 600, 2000, true},
        {"a full disk: no room for the new file beside the old one nor in its place", ROOT, root, 0755, root, 0644,
         PLAIN, false, false, 3 * PAGE, PAGE, 4 * PAGE, false},
        {"a disk with room for the new file in the old one's place only", ROOT, root, 0755, root, 0644, PLAIN, false,
         false, 3 * PAGE, PAGE, 3 * PAGE, true},
    };
    if (geteuid() != 0) GTEST_SKIP() << "needs root to save as other users and to mount (effective user " << geteuid() << ")";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_EQ(chmod(dir.dir().c_str(), 0755), 0);
        std::unique_ptr<SmallFileSystem> disk;
        std::string folder = dir.path("shared");
        if (c.disk_bytes) {
            disk = std::make_unique<SmallFileSystem>(c.disk_bytes);
            if (!disk->mounted()) {
                std::cout << "skipped \"" << c.what << "\": no tmpfs can be mounted here: " << disk->why() << "\n";
                continue;
            }
            folder = disk->path("shared");
        }
        fs::create_directory(folder);
        const std::string file = folder + "/dump.sfc";
        const std::vector<uint8_t> old = counting(c.old_size);
        write_file(file, old);
        set_owner(file, c.file_owner, c.file_mode);
        const std::string second = folder + "/second.sfc";
        if (c.way == HARD_LINK) {
            ASSERT_EQ(link(file.c_str(), second.c_str()), 0);
        }
        if (c.leftover) {
            write_file(folder + "/.dump.sfc.vm-new", counting(77));
            write_file(folder + "/.dump.sfc.vm-old", counting(78));
        }
        set_owner(folder, c.folder_owner, c.folder_mode);
        std::string chosen = file;
        if (c.way == SYMLINK) {
            fs::create_directory(dir.path("mine"));
            set_owner(dir.path("mine"), owner, 0755);
            chosen = dir.path("mine/link.sfc");
            fs::create_symlink(file, chosen);
            lchown(chosen.c_str(), owner.uid, owner.gid);
        }
        struct stat before;
        ASSERT_EQ(stat(file.c_str(), &before), 0);
        const std::vector<uint8_t> data = new_bytes(c.new_size);

        const int result = save_in_child(c.saver, c.without_proc, chosen, data);

        if (result == CANNOT_SET_UP) {
            std::cout << "skipped \"" << c.what << "\": this machine cannot switch users or unmount /proc in a child\n";
            continue;
        }
        EXPECT_EQ(result, c.saved ? SAVED : NOT_SAVED);
        EXPECT_EQ(read_file(file), c.saved ? data : old);
        struct stat after;
        ASSERT_EQ(stat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, before.st_uid) << "the owner changed";
        EXPECT_EQ(after.st_gid, before.st_gid) << "the group changed";
        EXPECT_EQ(after.st_mode & 07777, c.file_mode) << "the permission bits changed";
        std::set<std::string> names {"dump.sfc"};
        if (c.way == HARD_LINK) {
            names.insert("second.sfc");
            EXPECT_EQ(after.st_nlink, 2u);
            EXPECT_EQ(read_file(second), c.saved ? data : old);
        }
        if (c.way == SYMLINK) {
            EXPECT_TRUE(fs::is_symlink(chosen));
            EXPECT_EQ(fs::read_symlink(chosen), file);
        }
        EXPECT_EQ(names_in(folder), names) << "a file left beside the saved one";
    }
}

namespace {

ino_t inode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The file calls fail on demand only within the test that asks.
struct FaultsClearedAtEnd {
    ~FaultsClearedAtEnd() { clear_file_faults(); }
};

}  // namespace

// A save whose write is cut off partway (what a quota, an I/O error or a
// pulled drive does; here a cap on the size of the files written) fails and
// leaves the old file byte for byte as it was, the same file under every name
// it had: beside it the new file is dropped, and written in place (a second
// name, a folder that takes no new file) the old bytes and length go back.
TEST(SaveFile, WriteCutOffPartwayKeepsTheOldFile) {
    struct Case {
        const char* what;   // what the case shows
        Saver saver;        // who saves
        bool second_name;   // the file has a second name
        size_t new_size;    // the new file's bytes
    };
    const Case cases[] = {
        {"one name: the file beside it is cut off", ROOT, false, 16384},
        {"a second name: cut off in place", ROOT, true, 16384},
        {"a second name, growing: the room past the cap is refused", ROOT, true, 20000},
        {"a second name, shrinking", ROOT, true, 8192},
        {"a folder that takes no new file from the saver: cut off in place", OWNER, false, 16384},
    };
    const rlim_t CAP = 1024;
    const std::vector<uint8_t> old = counting(16384);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_EQ(chmod(dir.dir().c_str(), 0755), 0);
        const std::string folder = dir.path("files");
        fs::create_directory(folder);
        const std::string file = folder + "/dump.sfc";
        write_file(file, old);
        std::set<std::string> names {"dump.sfc"};
        if (c.second_name) {
            ASSERT_EQ(link(file.c_str(), (folder + "/second.sfc").c_str()), 0);
            names.insert("second.sfc");
        }
        if (c.saver == OWNER) {
            if (geteuid() != 0) {
                std::cout << "skipped \"" << c.what << "\": needs root to save as another user\n";
                continue;
            }
            set_owner(file, {OWNER_ID, OWNER_ID}, 0644);
        }
        const ino_t before = inode_of(file);

        const int result = save_in_child(c.saver, false, file, new_bytes(c.new_size), CAP);

        if (result == CANNOT_SET_UP) {
            std::cout << "skipped \"" << c.what << "\": this machine cannot cap a child's files or switch users\n";
            continue;
        }
        EXPECT_EQ(result, NOT_SAVED);
        EXPECT_EQ(read_file(file), old) << "the old file lost bytes";
        EXPECT_EQ(inode_of(file), before) << "another file took the name";
        if (c.second_name) {
            EXPECT_EQ(read_file(folder + "/second.sfc"), old);
        }
        EXPECT_EQ(names_in(folder), names);
    }
}

// Writing over a file that does not hold a block for each of its bytes (a
// file with holes; on Windows also a compressed one) takes room that nothing
// sets aside: such a file is not written over in place, so that a disk
// without room for a second copy leaves it whole. A file that holds all its
// blocks is still written over there.
TEST(SaveFile, FileWithHolesIsNotWrittenOverInPlace) {
    struct Case {
        const char* what;   // what the case shows
        size_t stored;      // bytes of the old file's start that the disk holds; the rest is a hole
        bool second_name;   // the file has a second name
        size_t free_bytes;  // what the disk has free beside the old file
        bool saved;         // the file holds the new bytes
    };
    const size_t SIZE = 16384;
    const Case cases[] = {
        {"holes, no room for a second copy: refused", 4096, false, 8192, false},
        {"holes and a second name, room to spare: refused all the same", 4096, true, 65536, false},
        {"every block held, no room for a second copy: written over", SIZE, false, 8192, true},
        {"every block held and a second name: written over", SIZE, true, 8192, true},
    };
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small disk";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SmallFileSystem disk(c.stored + c.free_bytes);
        if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << disk.why();
        const std::string file = disk.path("dump.sfc");
        std::vector<uint8_t> old = counting(c.stored);
        write_file(file, old);
        ASSERT_EQ(truncate(file.c_str(), SIZE), 0);
        old.resize(SIZE, 0);
        std::set<std::string> names {"dump.sfc"};
        if (c.second_name) {
            ASSERT_EQ(link(file.c_str(), disk.path("second.sfc").c_str()), 0);
            names.insert("second.sfc");
        }
        const ino_t before = inode_of(file);
        const std::vector<uint8_t> data = new_bytes(SIZE);
        if (!c.second_name) {
            ASSERT_LT(disk.free_bytes(), SIZE) << "a second copy must not fit";
        }

        EXPECT_EQ(save_file(file.c_str(), data.data(), SIZE), c.saved ? SIZE : 0u);

        EXPECT_EQ(read_file(file), c.saved ? data : old);
        EXPECT_EQ(inode_of(file), before) << "not written in place";
        EXPECT_EQ(names_in(disk.root()), names);
    }
}

// Each way in which the calls of a replacement can fail, as Windows documents
// them: the save succeeds exactly when the file holds the new bytes, the
// name never stands without the old file or the new one beside it, and
// nothing that may be all that is left of the file is removed. A call that
// another opener holds up for a moment is tried again.
TEST(SaveFile, FailedReplacementNeverLosesTheFile) {
    enum Outcome {
        REPLACED,   // saved: the new file took the name
        IN_PLACE,   // saved: the old file took the new bytes
        KEPT,       // not saved: the old file as it was
        SET_ASIDE,  // not saved: the name stands empty, the old file under the backup name, the new one beside it
    };
    struct Fault {
        FileCall call;
        DWORD error;
        unsigned count;     // calls that fail
        unsigned skip = 0;  // calls that go through first
    };
    struct Case {
        const char* what;           // what the case shows
        std::vector<Fault> faults;  // the calls that fail
        Outcome outcome;
        bool backup_left = false;   // the old file stays under the backup name until the next save
    };
    const unsigned THROUGHOUT = 1000;
    const Case cases[] = {
        {"no call fails", {}, REPLACED},
        {"the new file held up twice by another opener", {{FileCall::CreateNew, ERROR_SHARING_VIOLATION, 2}},
         REPLACED},
        {"the replacement held up twice by another opener", {{FileCall::Replace, ERROR_SHARING_VIOLATION, 2}},
         REPLACED},
        {"the replacement refused access twice", {{FileCall::Replace, ERROR_ACCESS_DENIED, 2}}, REPLACED},
        {"the new file held up throughout", {{FileCall::CreateNew, ERROR_SHARING_VIOLATION, THROUGHOUT}}, KEPT},
        {"the new file refused for another reason", {{FileCall::CreateNew, ERROR_FILENAME_EXCED_RANGE, 1}}, KEPT},
        {"the folder takes no new file: written in place", {{FileCall::CreateNew, ERROR_ACCESS_DENIED, THROUGHOUT}},
         IN_PLACE},
        {"no room for the new file: written in place", {{FileCall::CreateNew, ERROR_DISK_FULL, 1}}, IN_PLACE},
        {"the replacement held up throughout", {{FileCall::Replace, ERROR_SHARING_VIOLATION, THROUGHOUT}}, KEPT},
        {"the replacement refused access throughout: written in place",
         {{FileCall::Replace, ERROR_ACCESS_DENIED, THROUGHOUT}}, IN_PLACE},
        {"the old file cannot be removed: written in place", {{FileCall::Replace, ERROR_UNABLE_TO_REMOVE_REPLACED, 1}},
         IN_PLACE},
        {"the new file cannot take the name: both keep theirs",
         {{FileCall::Replace, ERROR_UNABLE_TO_MOVE_REPLACEMENT, 1}}, KEPT},
        {"the new file cannot be moved: the old one comes back from the backup name",
         {{FileCall::Replace, ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, 1}}, KEPT},
        {"the new file cannot be moved, and the old one's move back is held up once",
         {{FileCall::Replace, ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, 1}, {FileCall::Move, ERROR_SHARING_VIOLATION, 1}},
         KEPT},
        {"the new file cannot be moved nor the old one come back: both are kept",
         {{FileCall::Replace, ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, 1},
          {FileCall::Move, ERROR_ACCESS_DENIED, THROUGHOUT}},
         SET_ASIDE},
        {"the replacement fails for another reason", {{FileCall::Replace, ERROR_INVALID_PARAMETER, 1}}, KEPT},
        {"the backup held by another opener for a moment after the replacement",
         {{FileCall::Delete, ERROR_SHARING_VIOLATION, 2}}, REPLACED},
        {"the backup cannot be removed after the replacement",
         {{FileCall::Delete, ERROR_SHARING_VIOLATION, THROUGHOUT}}, REPLACED, true},
    };
    const std::vector<uint8_t> old = counting(6000);
    const std::vector<uint8_t> data = new_bytes(5000);
    const std::string TEMPORARY = ".dump.sfc.vm-new", BACKUP = ".dump.sfc.vm-old";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FaultsClearedAtEnd cleared;
        TempDir dir;
        const std::string file = dir.path("dump.sfc");
        write_file(file, old);
        const ino_t before = inode_of(file);
        for (const Fault& f : c.faults) fail_file_calls(f.call, f.error, f.count, f.skip);
        const auto start = std::chrono::steady_clock::now();

        SavedAside aside {"stale", "stale", "stale"};
        const uint32_t saved = save_file_noting(file.c_str(), data.data(), static_cast<uint32_t>(data.size()), &aside);

        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "tried for too long";
        clear_file_faults();
        const bool good = c.outcome == REPLACED || c.outcome == IN_PLACE;
        EXPECT_EQ(saved, good ? data.size() : 0u);
        std::set<std::string> names {"dump.sfc"};
        if (c.outcome == SET_ASIDE) {
            names = {BACKUP, TEMPORARY};
            EXPECT_EQ(read_file(dir.path(BACKUP)), old);
            EXPECT_EQ(inode_of(dir.path(BACKUP)), before);
            EXPECT_EQ(read_file(dir.path(TEMPORARY)), data);
            EXPECT_EQ(aside.file, file);
            EXPECT_EQ(aside.old_file, dir.path(BACKUP));
            EXPECT_EQ(aside.new_bytes, dir.path(TEMPORARY));
        } else {
            EXPECT_EQ(aside.file, "") << "a file said to stand aside";
            EXPECT_EQ(aside.old_file, "");
            EXPECT_EQ(aside.new_bytes, "");
            EXPECT_EQ(read_file(file), good ? data : old);
            if (c.outcome == REPLACED) {
                EXPECT_NE(inode_of(file), before) << "written in place";
            } else {
                EXPECT_EQ(inode_of(file), before) << "another file took the name";
            }
        }
        if (c.backup_left) {
            names.insert(BACKUP);
            EXPECT_EQ(read_file(dir.path(BACKUP)), old);
        }
        EXPECT_EQ(names_in(dir.dir()), names);
        if (c.backup_left) {
            // The next save, the file standing, clears the backup.
            EXPECT_EQ(save_file(file.c_str(), old.data(), static_cast<uint32_t>(old.size())), old.size());
            EXPECT_EQ(names_in(dir.dir()), std::set<std::string> {"dump.sfc"});
        }
    }
}

// Whichever call of a save in place fails (a write, the room set aside for a
// longer file, the cut to a shorter one, a flush before or after the cut),
// the old file is left byte for byte as it was, the bytes past the new length
// included, under both its names.
TEST(SaveFile, FailedCallInPlaceKeepsEveryOldByte) {
    struct Case {
        const char* what;  // what the case shows
        FileCall call;     // the call that fails
        unsigned skip;     // calls of it that go through first
        size_t old_size, new_size;
    };
    const Case cases[] = {
        {"a write fails, shrinking", FileCall::Write, 0, 6000, 2000},
        {"a write fails, same size", FileCall::Write, 0, 6000, 6000},
        {"a write fails, growing", FileCall::Write, 0, 2000, 6000},
        {"the room for a longer file is refused", FileCall::SetEnd, 0, 2000, 6000},
        {"the cut fails, shrinking", FileCall::SetEnd, 0, 6000, 2000},
        {"the cut fails, emptying", FileCall::SetEnd, 0, 6000, 0},
        {"the flush of the new bytes fails, shrinking", FileCall::Flush, 0, 6000, 2000},
        {"the flush after the cut fails, shrinking", FileCall::Flush, 1, 6000, 2000},
        {"the flush after the cut fails, emptying", FileCall::Flush, 1, 6000, 0},
        {"the flush fails, same size", FileCall::Flush, 0, 6000, 6000},
        {"the flush fails, growing", FileCall::Flush, 0, 2000, 6000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FaultsClearedAtEnd cleared;
        TempDir dir;
        const std::string file = dir.path("dump.sfc"), second = dir.path("second.sfc");
        const std::vector<uint8_t> old = counting(c.old_size);
        write_file(file, old);
        ASSERT_EQ(link(file.c_str(), second.c_str()), 0);
        const ino_t before = inode_of(file);
        const std::vector<uint8_t> data = new_bytes(c.new_size);
        fail_file_calls(c.call, ERROR_IO_DEVICE, 1, c.skip);

        EXPECT_EQ(save_file(file.c_str(), data.data(), static_cast<uint32_t>(data.size())), 0u);

        EXPECT_EQ(read_file(file), old) << "the old file lost bytes";
        EXPECT_EQ(read_file(second), old);
        EXPECT_EQ(inode_of(file), before);
        EXPECT_EQ(names_in(dir.dir()), (std::set<std::string> {"dump.sfc", "second.sfc"}));
    }
}

namespace {

// An access ACL as the kernel keeps it in system.posix_acl_access.
struct AclEntry {
    uint16_t tag;
    uint16_t permissions;
    uint32_t id;
};
constexpr uint16_t ACL_USER_OBJ = 0x01, ACL_USER = 0x02, ACL_GROUP_OBJ = 0x04, ACL_MASK = 0x10, ACL_OTHER = 0x20;
constexpr uint32_t NO_ID = 0xFFFFFFFFu;
constexpr uid_t DAEMON_ID = 1;

std::string acl_bytes(std::initializer_list<AclEntry> entries) {
    std::string bytes;
    const auto put = [&](uint32_t value, int size) {
        for (int k = 0; k < size; ++k) bytes += static_cast<char>(value >> (8 * k));
    };
    put(2, 4);  // the version
    for (const AclEntry& e : entries) {
        put(e.tag, 2);
        put(e.permissions, 2);
        put(e.id, 4);
    }
    return bytes;
}

// The value of the attribute `name`, or "(none)".
std::string attribute(const std::string& path, const char* name) {
    char value[1024];
    const ssize_t n = getxattr(path.c_str(), name, value, sizeof value);
    return n < 0 ? "(none)" : std::string(value, static_cast<size_t>(n));
}

bool set_attribute(const std::string& path, const char* name, const std::string& value) {
    return setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

}  // namespace

// A replaced file keeps what an overwrite kept of it besides its owner,
// group and mode: its access ACL, its extended attributes, here a comment
// and a security label, and its file flags, here no-dump and no-atime
// (`chattr +d +A`). Whoever saves, the superuser or the file's owner, hands
// them on; an ACL inherited from the folder is not the file's and does not
// stay. Where one cannot be handed on (a label that only the superuser may
// set; an ACL or a flag that the file system refuses the new file), the file
// is written in place, keeping them all.
TEST(SaveFile, ReplacementKeepsAclExtendedAttributesAndFlags) {
    struct Case {
        const char* what;        // what the case shows
        Saver saver;             // who saves
        bool acl;                // the file has an ACL that lets the daemon user write it
        bool folder_default;     // the folder gives new files an ACL of its own
        bool label;              // the file has a security label
        bool hand_on_refused;    // the file system refuses the replacement the ACL
        bool replaced;           // else written in place
    };
    const Case cases[] = {
        {"the superuser saves a user's file", ROOT, true, false, false, false, true},
        {"the owner saves the file", OWNER, true, false, false, false, true},
        {"a folder's ACL for new files does not stay", OWNER, false, true, false, false, true},
        {"the superuser hands on a label", ROOT, true, false, true, false, true},
        {"the owner may not set the label: written in place", OWNER, true, false, true, false, false},
        {"the ACL and flags cannot be handed on: written in place", ROOT, true, false, false, true, false},
    };
    if (geteuid() != 0) GTEST_SKIP() << "needs root to save as another user and to set a label";
    const int FLAGS = FS_NODUMP_FL | FS_NOATIME_FL;
    const Owner owner {OWNER_ID, OWNER_ID};
    const std::string acl = acl_bytes({{ACL_USER_OBJ, 6, NO_ID},
                                       {ACL_USER, 6, DAEMON_ID},
                                       {ACL_GROUP_OBJ, 4, NO_ID},
                                       {ACL_MASK, 6, NO_ID},
                                       {ACL_OTHER, 4, NO_ID}});
    const std::string folder_acl =
        acl_bytes({{ACL_USER_OBJ, 7, NO_ID}, {ACL_GROUP_OBJ, 7, NO_ID}, {ACL_OTHER, 0, NO_ID}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FaultsClearedAtEnd cleared;
        TempDir dir;
        ASSERT_EQ(chmod(dir.dir().c_str(), 0755), 0);
        const std::string folder = dir.path("files");
        fs::create_directory(folder);
        set_owner(folder, owner, 0755);
        if (c.folder_default) {
            ASSERT_TRUE(set_attribute(folder, "system.posix_acl_default", folder_acl));
        }
        const std::string file = folder + "/dump.sfc";
        write_file(file, counting(600));
        set_owner(file, owner, 0664);
        if (c.acl) {
            ASSERT_TRUE(set_attribute(file, "system.posix_acl_access", acl));
        }
        ASSERT_TRUE(set_attribute(file, "user.comment", "my best run"));
        if (c.label) {
            ASSERT_TRUE(set_attribute(file, "security.velmora-test", "label-of-the-file"));
        }
        const bool flagged = set_flags(file, FLAGS);
        if (!flagged) std::cout << "\"" << c.what << "\": this file system keeps no file flags; they are not checked\n";
        const std::string acl_before = attribute(file, "system.posix_acl_access");
        const ino_t before = inode_of(file);
        if (c.hand_on_refused) fail_file_calls(FileCall::HandOn, ERROR_ACCESS_DENIED, 1000);
        const std::vector<uint8_t> data = new_bytes(2000);

        const int result = save_in_child(c.saver, false, file, data);

        if (result == CANNOT_SET_UP) {
            std::cout << "skipped \"" << c.what << "\": this machine cannot switch users in a child\n";
            continue;
        }
        EXPECT_EQ(result, SAVED);
        EXPECT_EQ(read_file(file), data);
        EXPECT_EQ(inode_of(file) != before, c.replaced) << (c.replaced ? "written in place" : "replaced");
        EXPECT_EQ(attribute(file, "system.posix_acl_access"), acl_before) << "the ACL changed";
        EXPECT_EQ(attribute(file, "user.comment"), "my best run");
        if (c.label) {
            EXPECT_EQ(attribute(file, "security.velmora-test"), "label-of-the-file");
        }
        if (flagged) {
            EXPECT_EQ(flags_of(file) & FLAGS, FLAGS) << "the flags are lost";
        }
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, OWNER_ID);
        EXPECT_EQ(st.st_gid, OWNER_ID);
        EXPECT_EQ(st.st_mode & 07777, 0664u);
        EXPECT_EQ(names_in(folder), std::set<std::string> {"dump.sfc"});
    }
}

// A save ended at any of its steps (a kill, a power cut) leaves the file's
// name holding the old file or the new one whole, or, for a new name,
// nothing or the new file; and the next save to that name is saved as usual,
// replacing the file, which then stands alone in its folder with one name.
// So on every file system: one that exchanges two names in one step, one
// that makes the backup a second link to the file first, and one with
// neither, where the new file moves over the old one; with and without the
// rename that refuses a taken name, which FUSE exFAT and NTFS volumes lack.
TEST(SaveFile, SaveCutOffAtAnyStepHindersNothing) {
    struct Case {
        const char* what;        // what the case shows
        NameSteps steps;         // how the file system lets a file's name be given to another
        bool no_replace_rename;  // it has the rename that refuses a taken name
        bool existing;           // a file stands at the name before the save
    };
    const Case cases[] = {
        {"over an existing file", NameSteps::Exchange, true, true},
        {"over an existing file, the backup made a second link first", NameSteps::Link, true, true},
        {"over an existing file, neither an exchange of names nor links", NameSteps::Moves, true, true},
        {"to a new name", NameSteps::Exchange, true, false},
        {"over an existing file, as on FUSE NTFS", NameSteps::Link, false, true},
        {"to a new name, as on FUSE NTFS: a link, then the temporary name goes", NameSteps::Link, false, false},
        {"over an existing file, as on FUSE exFAT", NameSteps::Moves, false, true},
        {"to a new name, as on FUSE exFAT: a look, then a move", NameSteps::Moves, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FaultsClearedAtEnd cleared;
        limit_name_steps(c.steps);
        if (!c.no_replace_rename) refuse_no_replace_rename();
        TempDir dir;
        EXPECT_GE(save_cut_off_at_each_step(dir.dir(), c.existing), 5u) << "the save was cut off at too few steps";
    }
}

// Another program that holds the file, or what a save cut off left beside
// it, for a moment (an indexer, a sync client, a virus scanner) is waited
// out, and the file is replaced.
TEST(SaveFile, BriefHoldByAnotherProgramIsWaitedOut) {
    struct Case {
        const char* what;  // what the case shows
        const char* held;  // the name that the other program holds
    };
    const Case cases[] = {
        {"the file itself", "dump.sfc"},
        {"the new file that a save cut off left beside it", ".dump.sfc.vm-new"},
        {"the old file that a save cut off left beside it", ".dump.sfc.vm-old"},
    };
    const std::vector<uint8_t> data = new_bytes(4000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string file = dir.path("dump.sfc"), held = dir.path(c.held);
        write_file(file, counting(3000));
        if (held != file) write_file(held, counting(100));
        const ino_t before = inode_of(file);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            HANDLE h = CreateFileA(held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            const char byte = h != INVALID_HANDLE_VALUE ? 'h' : 'x';
            if (write(ready[1], &byte, 1) != 1) _exit(1);
            usleep(150 * 1000);
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
            _exit(0);
        }
        close(ready[1]);
        char byte = 0;
        EXPECT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        EXPECT_EQ(byte, 'h') << "the other program could not hold the file";

        EXPECT_EQ(save_file(file.c_str(), data.data(), static_cast<uint32_t>(data.size())), data.size());

        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_EQ(read_file(file), data);
        EXPECT_NE(inode_of(file), before) << "written in place";
        EXPECT_EQ(names_in(dir.dir()), std::set<std::string> {"dump.sfc"});
    }
}

namespace {

// Makes a folder append-only for the life of the object: files can be made
// in it and written, none moved or removed, not even by the superuser.
class AppendOnlyFolder {
public:
    explicit AppendOnlyFolder(const std::string& folder) : folder_(folder) { set(true); }
    ~AppendOnlyFolder() {
        if (made_) set(false);
    }
    AppendOnlyFolder(const AppendOnlyFolder&) = delete;
    AppendOnlyFolder& operator=(const AppendOnlyFolder&) = delete;
    bool made() const { return made_; }

private:
    void set(bool on) {
        const int fd = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        int flags = 0;
        if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
            made_ = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0 && on;
        }
        close(fd);
    }
    std::string folder_;
    bool made_ = false;
};

}  // namespace

// A folder that lets the saver make files but move or remove none (an
// append-only folder on Linux; on Windows rights that grant making files but
// not deleting them): every save succeeds, written in place over a file that
// stands, also where an earlier save left its new file beside it for good,
// and made under its own name where none stood.
TEST(SaveFile, FolderThatRefusesRemovalsIsWrittenInPlace) {
    enum Start { FILE_ALONE, FILE_AND_LEFTOVER, NO_FILE };
    struct Case {
        const char* what;  // what the case shows
        bool append_only;  // an append-only folder; else the refusals come through the fault switch
        Start start;       // what stands in the folder before the saves
        NameSteps steps = NameSteps::Exchange;  // how the file system lets a file's name be given to another
    };
    const Case cases[] = {
        {"append-only, over a file", true, FILE_ALONE},
        {"append-only, over a file with a new file left beside it", true, FILE_AND_LEFTOVER},
        {"append-only, a new name", true, NO_FILE},
        {"append-only, over a file, the backup made a second link first", true, FILE_ALONE, NameSteps::Link},
        {"removals refused, over a file", false, FILE_ALONE},
        {"removals refused, over a file with a new file left beside it", false, FILE_AND_LEFTOVER},
        {"removals refused, a new name", false, NO_FILE},
    };
    const std::set<std::string> allowed {"dump.sfc", ".dump.sfc.vm-new", ".dump.sfc.vm-old"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.append_only && geteuid() != 0) {
            std::cout << "skipped \"" << c.what << "\": needs root to make a folder append-only\n";
            continue;
        }
        FaultsClearedAtEnd cleared;
        TempDir dir;
        const std::string folder = dir.path("files");
        fs::create_directory(folder);
        const std::string file = folder + "/dump.sfc";
        if (c.start != NO_FILE) write_file(file, counting(3000));
        if (c.start == FILE_AND_LEFTOVER) write_file(folder + "/.dump.sfc.vm-new", counting(100));
        const ino_t before = inode_of(file);
        AppendOnlyFolder append_only(c.append_only ? folder : std::string());
        if (c.append_only && !append_only.made()) {
            std::cout << "skipped \"" << c.what << "\": this file system has no append-only folders\n";
            continue;
        }
        limit_name_steps(c.steps);
        if (!c.append_only) {
            fail_file_calls(FileCall::Delete, ERROR_ACCESS_DENIED, 1000);
            fail_file_calls(FileCall::Move, ERROR_ACCESS_DENIED, 1000);
            fail_file_calls(FileCall::Replace, ERROR_UNABLE_TO_REMOVE_REPLACED, 1000);
        }

        for (int save = 1; save <= 2; ++save) {
            SCOPED_TRACE("save " + std::to_string(save));
            const std::vector<uint8_t> data = new_bytes(2000 + 1000 * save);
            EXPECT_EQ(save_file(file.c_str(), data.data(), static_cast<uint32_t>(data.size())), data.size());
            EXPECT_EQ(read_file(file), data);
            if (before) {
                EXPECT_EQ(inode_of(file), before) << "not written in place";
            }
            const std::set<std::string> names = names_in(folder);
            EXPECT_TRUE(names.count("dump.sfc"));
            EXPECT_TRUE(std::includes(allowed.begin(), allowed.end(), names.begin(), names.end()))
                << "a file other than a save's own left beside it";
        }
    }
}

// A file whose final path cannot be had (a volume without a drive letter, a
// share with a folder on the way that may not be listed) is still saved:
// replaced through the path as opened where that names the file itself, and
// written in place through a link, which stays a link.
TEST(SaveFile, FileWithoutAFinalPathIsStillSaved) {
    struct Case {
        const char* what;   // what the case shows
        bool through_link;  // the path chosen is a link to the file
        bool replaced;      // else written in place
    };
    const Case cases[] = {
        {"the path names the file itself: replaced", false, true},
        {"the path is a link: written in place", true, false},
    };
    const std::vector<uint8_t> data = new_bytes(2500);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FaultsClearedAtEnd cleared;
        TempDir dir;
        const std::string file = dir.path("dump.sfc"), chosen = c.through_link ? dir.path("link.sfc") : file;
        write_file(file, counting(1500));
        if (c.through_link) fs::create_symlink("dump.sfc", chosen);
        const ino_t before = inode_of(file);
        fail_file_calls(FileCall::FinalPath, ERROR_PATH_NOT_FOUND, 1000);

        EXPECT_EQ(save_file(chosen.c_str(), data.data(), static_cast<uint32_t>(data.size())), data.size());

        EXPECT_EQ(read_file(file), data);
        EXPECT_EQ(inode_of(file) != before, c.replaced) << (c.replaced ? "written in place" : "replaced");
        if (c.through_link) {
            EXPECT_TRUE(fs::is_symlink(chosen));
        }
        EXPECT_EQ(names_in(dir.dir()).size(), c.through_link ? 2u : 1u) << "a file left beside it";
    }
}

// What a save cut off leaves beside the file hinders no later save: the next
// save to that name clears it and replaces the file as usual, leaving it
// alone in its folder with one name. Where the file's own name stands empty,
// the old file under the backup name is put back first, so that the saved
// file keeps what the old one had (here its permission bits); new bytes under
// the temporary name were never reported saved.
TEST(SaveFile, LeftoversOfACutOffSaveAreCleared) {
    enum Backup { NO_BACKUP, OLD_FILE, SECOND_NAME };
    struct Case {
        const char* what;  // what the case shows
        bool file_stands;  // a file stands at the name
        bool temporary;    // a file stands at the temporary name
        Backup backup;     // what stands at the backup name
    };
    const Case cases[] = {
        {"an empty name, the old file under the backup name and new bytes beside it", false, true, OLD_FILE},
        {"an empty name, the old file under the backup name", false, false, OLD_FILE},
        {"an empty name, a new file cut off beside it", false, true, NO_BACKUP},
        {"the file, a new file cut off beside it", true, true, NO_BACKUP},
        {"the file, its old version under the backup name", true, false, OLD_FILE},
        {"the file, the backup a second name of it", true, false, SECOND_NAME},
        {"the file, the backup a second name of it and new bytes beside it", true, true, SECOND_NAME},
    };
    const mode_t OLD_MODE = 0604;
    const std::vector<uint8_t> data = new_bytes(3000);
    const mode_t old_umask = umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string file = dir.path("dump.sfc");
        const std::string temporary = dir.path(".dump.sfc.vm-new"), backup = dir.path(".dump.sfc.vm-old");
        if (c.file_stands) write_file(file, counting(100));
        if (c.temporary) write_file(temporary, counting(150));
        if (c.backup == OLD_FILE) write_file(backup, counting(200));
        if (c.backup == SECOND_NAME) {
            ASSERT_EQ(link(file.c_str(), backup.c_str()), 0);
        }
        const std::string old = c.file_stands ? file : c.backup == OLD_FILE ? backup : "";
        if (!old.empty()) {
            ASSERT_EQ(chmod(old.c_str(), OLD_MODE), 0);
        }
        const ino_t before = old.empty() ? 0 : inode_of(old);

        EXPECT_EQ(save_file(file.c_str(), data.data(), 3000), 3000u);

        EXPECT_EQ(names_in(dir.dir()), std::set<std::string> {"dump.sfc"});
        EXPECT_EQ(read_file(file), data);
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_NE(st.st_ino, before) << "written in place";
        EXPECT_EQ(st.st_mode & 07777, old.empty() ? 0644 : OLD_MODE) << "not what the old file had";
    }
    umask(old_umask);
}

// A name too long to carry the suffixes of the files beside it in a folder
// entry gives up its end for them, and is still replaced.
TEST(SaveFile, LongestNamesAreReplaced) {
    for (size_t length : {240u, 248u, 249u, 255u}) {
        SCOPED_TRACE(length);
        TempDir dir;
        const std::string name = std::string(length - 4, 'n') + ".sfc";
        const std::string file = dir.path(name);
        write_file(file, counting(700));
        const ino_t before = inode_of(file);
        const std::vector<uint8_t> data = new_bytes(900);

        EXPECT_EQ(save_file(file.c_str(), data.data(), 900), 900u);

        EXPECT_EQ(read_file(file), data);
        EXPECT_NE(inode_of(file), before) << "written in place";
        EXPECT_EQ(names_in(dir.dir()), std::set<std::string> {name});
    }
}

// Where the file's name stands empty, only what can be the old file that a
// save cut off set aside is put back: a plain file of one name that is the
// saver's own (any owner's for the superuser). Whatever else stands at the
// backup name, planted there by another user of a shared folder or by
// anyone, is left alone: no file but the saved one changes, and the save
// makes a new plain file with the bytes.
TEST(SaveFile, OnlyTheOldFileIsPutBack) {
    enum Planted { OLD_FILE, LINK_TO_OTHER, SECOND_NAME_OF_OTHER, FOLDER, FIFO, LINK_TO_NOTHING, COLLEAGUES_FILE };
    struct Case {
        const char* what;  // what the case shows
        Planted planted;   // what stands at the backup name beside the empty name
        Saver saver;       // who saves
        bool put_back;     // the save puts it back and replaces it
    };
    const Case cases[] = {
        {"the old file, the saver's own: put back", OLD_FILE, OWNER, true},
        {"a link to another file", LINK_TO_OTHER, OWNER, false},
        {"a second name of another file", SECOND_NAME_OF_OTHER, OWNER, false},
        {"a folder", FOLDER, OWNER, false},
        {"a FIFO", FIFO, OWNER, false},
        {"a link to nothing", LINK_TO_NOTHING, OWNER, false},
        {"a file of another user's", COLLEAGUES_FILE, OWNER, false},
        {"a file of another user's, saved by the superuser: put back", COLLEAGUES_FILE, ROOT, true},
        {"a link to another file, saved by the superuser", LINK_TO_OTHER, ROOT, false},
        {"a second name of another file, saved by the superuser", SECOND_NAME_OF_OTHER, ROOT, false},
    };
    const Owner owner {OWNER_ID, OWNER_ID}, colleague {COLLEAGUE_ID, SHARED_GROUP};
    const std::vector<uint8_t> notes = counting(300), planted_bytes = counting(200), data = new_bytes(2500);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (geteuid() != 0) {
            std::cout << "skipped \"" << c.what << "\": needs root to save as and plant for other users\n";
            continue;
        }
        TempDir dir;
        ASSERT_EQ(chmod(dir.dir().c_str(), 0755), 0);
        // The owner's private notes, and a folder that the owner shares
        // with a colleague.
        const std::string other = dir.path("other"), shared = dir.path("shared");
        fs::create_directory(other);
        fs::create_directory(shared);
        set_owner(other, owner, 0700);
        set_owner(shared, {OWNER_ID, SHARED_GROUP}, 0775);
        const std::string notes_file = other + "/notes.txt";
        write_file(notes_file, notes);
        set_owner(notes_file, owner, 0600);
        const std::string file = shared + "/dump.sfc", backup = shared + "/.dump.sfc.vm-old";
        switch (c.planted) {
        case OLD_FILE:
            write_file(backup, planted_bytes);
            set_owner(backup, owner, 0604);
            break;
        case COLLEAGUES_FILE:
            write_file(backup, planted_bytes);
            set_owner(backup, colleague, 0664);
            break;
        case LINK_TO_OTHER:
            fs::create_symlink("../other/notes.txt", backup);
            break;
        case SECOND_NAME_OF_OTHER:
            ASSERT_EQ(link(notes_file.c_str(), backup.c_str()), 0);
            break;
        case FOLDER:
            fs::create_directory(backup);
            break;
        case FIFO:
            ASSERT_TRUE(make_fifo(backup));
            break;
        case LINK_TO_NOTHING:
            fs::create_symlink("nowhere.sfc", backup);
            break;
        }
        if (c.planted != OLD_FILE && c.planted != SECOND_NAME_OF_OTHER) {
            ASSERT_EQ(lchown(backup.c_str(), COLLEAGUE_ID, SHARED_GROUP), 0);
        }
        const fs::file_type planted_kind = fs::symlink_status(backup).type();
        struct stat planted_st;
        ASSERT_EQ(lstat(backup.c_str(), &planted_st), 0);

        bool waited = false;
        const int result = save_in_child(c.saver, false, file, data, 0, c.planted == FIFO ? backup : "", &waited);
        EXPECT_FALSE(waited) << "the save waited on the FIFO";

        if (result == CANNOT_SET_UP) {
            std::cout << "skipped \"" << c.what << "\": this machine cannot switch users\n";
            continue;
        }
        EXPECT_EQ(result, SAVED);
        EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular) << "the name holds no plain file";
        EXPECT_EQ(read_file(file), data);
        struct stat st;
        ASSERT_EQ(lstat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(read_file(notes_file), notes) << "another file changed";
        struct stat notes_st;
        ASSERT_EQ(stat(notes_file.c_str(), &notes_st), 0);
        EXPECT_EQ(notes_st.st_nlink, c.planted == SECOND_NAME_OF_OTHER ? 2u : 1u);
        if (c.put_back) {
            EXPECT_EQ(names_in(shared), std::set<std::string> {"dump.sfc"});
            EXPECT_EQ(st.st_uid, planted_st.st_uid) << "not what the old file had";
            EXPECT_EQ(st.st_mode & 07777, planted_st.st_mode & 07777) << "not what the old file had";
        } else {
            EXPECT_EQ(names_in(shared), (std::set<std::string> {"dump.sfc", ".dump.sfc.vm-old"}));
            EXPECT_EQ(fs::symlink_status(backup).type(), planted_kind) << "what stood at the backup name was moved";
            struct stat now;
            ASSERT_EQ(lstat(backup.c_str(), &now), 0);
            EXPECT_EQ(now.st_ino, planted_st.st_ino) << "what stood at the backup name was moved";
            if (c.planted == COLLEAGUES_FILE) {
                EXPECT_EQ(read_file(backup), planted_bytes);
            }
        }
    }
}

namespace {

// Makes an empty `folder` again.
void empty_folder(const std::string& folder) {
    for (const auto& e : fs::directory_iterator(folder)) fs::remove_all(e.path());
}

std::string folder_of(const std::string& file) { return fs::path(file).parent_path().string(); }

}  // namespace

// Two saves of one name at the same moment (two windows, or the program and
// another) tell the truth: a save reports success only when the name holds
// its bytes, or those of the other save where that one succeeded too, and a
// save that fails leaves none of its bytes at the name. Many rounds, to a new
// name and over a file, of small files on a disk that syncs at once, where
// the two saves' steps meet most often; the pairs of several folders at a
// time.
TEST(SaveFile, TwoSavesOfOneNameAtOnceReportWhatTheNameHolds) {
    struct Case {
        const char* what;  // what the case shows
        bool existing;     // a file stands at the name before the saves
        int rounds;        // rounds of all the folders' pairs
    };
    // Over a file, the second save mostly waits for the first to let go of
    // the file, and their steps meet less often.
    const Case cases[] = {{"to a new name", false, 60}, {"over a file", true, 20}};
    const int FOLDERS = 8;
    const std::vector<uint8_t> old = counting(200);
    const std::vector<uint8_t> bytes[2] = {new_bytes(300), std::vector<uint8_t>(250, 0xB2)};
    TempDir dir;
    std::unique_ptr<SmallFileSystem> disk;
    if (geteuid() == 0) disk = std::make_unique<SmallFileSystem>(size_t {8} << 20);
    const std::string root = disk && disk->mounted() ? disk->root() : dir.dir();
    std::vector<std::string> files;
    for (int f = 0; f < FOLDERS; ++f) {
        const std::string folder = root + "/" + std::to_string(f);
        fs::create_directory(folder);
        files.push_back(folder + "/dump.sfc");
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int faults = 0, saved_counts[3] = {0, 0, 0};
        for (int round = 0; round < c.rounds && faults < 5; ++round) {
            for (const std::string& file : files) {
                empty_folder(folder_of(file));
                if (c.existing) write_file(file, old);
            }
            int go[2];
            ASSERT_EQ(pipe(go), 0);
            std::vector<pid_t> savers;
            for (const std::string& file : files) {
                for (const std::vector<uint8_t>& mine : bytes) {
                    const pid_t pid = fork();
                    ASSERT_GE(pid, 0);
                    if (pid == 0) {
                        close(go[1]);
                        char byte;
                        // All start when the pipe closes.
                        if (read(go[0], &byte, 1) != 0) _exit(CANNOT_SET_UP);
                        const uint32_t n = save_file(file.c_str(), mine.data(), static_cast<uint32_t>(mine.size()));
                        _exit(n == mine.size() ? SAVED : NOT_SAVED);
                    }
                    savers.push_back(pid);
                }
            }
            close(go[0]);
            close(go[1]);
            std::vector<bool> saved;
            for (pid_t pid : savers) {
                int status = 0;
                while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != CANNOT_SET_UP);
                saved.push_back(WEXITSTATUS(status) == SAVED);
            }
            for (size_t f = 0; f < files.size(); ++f) {
                const bool a = saved[2 * f], b = saved[2 * f + 1];
                ++saved_counts[a + b];
                const bool stands = file_exists(files[f]);
                const std::vector<uint8_t> now = stands ? read_file(files[f]) : std::vector<uint8_t>();
                std::string wrong;
                if (a && b && now != bytes[0] && now != bytes[1]) wrong = "both saved, neither's bytes stand";
                if (a && !b && now != bytes[0]) wrong = "a save succeeded, its bytes do not stand";
                if (b && !a && now != bytes[1]) wrong = "a save succeeded, its bytes do not stand";
                if ((!a && stands && now == bytes[0]) || (!b && stands && now == bytes[1]))
                    wrong = "a save failed, its bytes stand";
                if (!a && !b && c.existing && now != old) wrong = "both failed, the old file is gone";
                if (!wrong.empty()) {
                    ++faults;
                    ADD_FAILURE() << "round " << round << ", folder " << f << ": " << wrong;
                }
            }
        }
        std::cout << c.what << ": both saved " << saved_counts[2] << " times, one " << saved_counts[1]
                  << ", none " << saved_counts[0] << "\n";
    }
}

// A save in place keeps the old bytes in memory to put them back should it
// fail. A file with a second name larger than what a save keeps (64 MiB) is
// not written over: the save fails with the file as it was, whatever memory
// the machine has, and no process ends. One as large is written over, and a
// larger file of one name is replaced.
TEST(SaveFile, FileLargerThanASaveKeepsIsNotWrittenOverInPlace) {
    struct Case {
        const char* what;  // what the case shows
        size_t size;       // the old file's bytes
        bool second_name;  // the file has a second name
        bool saved;        // the file holds the new bytes
    };
    const size_t KEPT = size_t {64} << 20;
    const Case cases[] = {
        {"a second name, as large as a save keeps: written over", KEPT, true, true},
        {"a second name, one byte larger: kept as it was", KEPT + 1, true, false},
        {"one name, one byte larger: replaced", KEPT + 1, false, true},
    };
    const std::vector<uint8_t> data = new_bytes(5000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string file = dir.path("dump.sfc");
        // Filled cheaply, with its start and end told apart from the new bytes.
        std::vector<uint8_t> old(c.size, 0x3C);
        std::copy_n(counting(4096).begin(), 4096, old.begin());
        old.back() = 0xC3;
        write_file(file, old);
        if (c.second_name) {
            ASSERT_EQ(link(file.c_str(), dir.path("second.sfc").c_str()), 0);
        }
        const ino_t before = inode_of(file);

        EXPECT_EQ(save_file(file.c_str(), data.data(), static_cast<uint32_t>(data.size())), c.saved ? data.size() : 0u);

        EXPECT_TRUE(read_file(file) == (c.saved ? data : old)) << "the file holds the wrong bytes";
        if (c.second_name) {
            EXPECT_EQ(inode_of(file), before);
            EXPECT_TRUE(read_file(dir.path("second.sfc")) == (c.saved ? data : old));
        }
        EXPECT_EQ(names_in(dir.dir()).size(), c.second_name ? 2u : 1u) << "a file left beside it";
    }
}

// Where the file system cannot be named, a save in place counts it as one
// that copies on write, which needs new room for every byte written over: a
// file with a second name is written over only where the disk has room for
// its new bytes and for its old ones to go back, and where that room cannot
// be had it is not written over at all.
TEST(SaveFile, UnnamedFileSystemIsWrittenOverOnlyWithRoom) {
    struct Case {
        const char* what;    // what the case shows
        bool room_unknown;   // the disk's free room cannot be had either
        bool saved;          // the file holds the new bytes
    };
    const Case cases[] = {
        {"the room is known: written over", false, true},
        {"nor can its room be had: kept as it was", true, false},
    };
    const std::vector<uint8_t> old = counting(3000), data = new_bytes(4000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FaultsClearedAtEnd cleared;
        TempDir dir;
        const std::string file = dir.path("dump.sfc");
        write_file(file, old);
        ASSERT_EQ(link(file.c_str(), dir.path("second.sfc").c_str()), 0);
        const ino_t before = inode_of(file);
        fail_file_calls(FileCall::VolumeName, ERROR_NOT_SUPPORTED, 1000);
        if (c.room_unknown) fail_file_calls(FileCall::FreeSpace, ERROR_ACCESS_DENIED, 1000);

        EXPECT_EQ(save_file(file.c_str(), data.data(), static_cast<uint32_t>(data.size())), c.saved ? data.size() : 0u);

        EXPECT_EQ(read_file(file), c.saved ? data : old);
        EXPECT_EQ(inode_of(file), before);
        EXPECT_EQ(names_in(dir.dir()), (std::set<std::string> {"dump.sfc", "second.sfc"}));
    }
}
