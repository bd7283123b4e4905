// Saves of the user's files, and what a save over a file keeps of it: its
// links, owner, group and permission bits, its ACL, extended attributes and
// flags, whoever saves and whatever the folder lets the saver do; the file
// where its final path cannot be had; and names as long as a folder entry
// takes.
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "link/reader_link.h"
#include "platform/file_faults.h"
#include "support/odd_files.h"
#include "support/save_files.h"
#include "support/sim_fixture.h"

namespace fs = std::filesystem;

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
