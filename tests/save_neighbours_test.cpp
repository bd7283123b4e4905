// What stands beside a saved file, and saves that meet: what another user
// plants at the backup name, another program that holds a file for a
// moment, a folder that refuses removals, and two saves of one name at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "link/reader_link.h"
#include "platform/file_faults.h"
#include "support/loop_volume.h"
#include "support/odd_files.h"
#include "support/save_cut_off.h"
#include "support/save_files.h"
#include "support/sim_fixture.h"

namespace fs = std::filesystem;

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

// Makes an empty `folder` again.
void empty_folder(const std::string& folder) {
    for (const auto& e : fs::directory_iterator(folder)) fs::remove_all(e.path());
}

std::string folder_of(const std::string& file) { return fs::path(file).parent_path().string(); }

}  // namespace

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

// Another program that holds a lock on the file's folder, or on the file,
// for longer than anyone waits: a save or a load never waits for good. A
// lock on the folder keeps out nothing that Windows would keep out, and the
// call goes on without it; a lock on the file is an opener that keeps the
// file to itself, and the call fails as Windows' does, the old file kept. A
// lock on a file that a save would take as its temporary file makes the save
// take another name.
TEST(SaveFile, LockThatAnotherProgramHoldsIsNotWaitedForGood) {
    enum Held { FOLDER, FILE_ITSELF, TEMPORARY };
    enum Call { SAVE_OVER, SAVE_NEW, LOAD };
    struct Case {
        const char* what;  // what the case shows
        Held held;         // what the other program locks
        Call call;         // what is asked meanwhile
        bool done;         // the call succeeds
    };
    const Case cases[] = {
        {"the folder locked, a save over a file", FOLDER, SAVE_OVER, true},
        {"the folder locked, a save to a new name", FOLDER, SAVE_NEW, true},
        {"the folder locked, a load", FOLDER, LOAD, true},
        {"the file locked, a save over it", FILE_ITSELF, SAVE_OVER, false},
        {"the file locked, a load", FILE_ITSELF, LOAD, false},
        {"a file at the temporary name locked, a save over a file", TEMPORARY, SAVE_OVER, true},
        {"a file at the temporary name locked, a save to a new name", TEMPORARY, SAVE_NEW, true},
    };
    const std::vector<uint8_t> old = counting(3000), data = new_bytes(4000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string file = dir.path("dump.sfc"), temporary = dir.path(".dump.sfc.vm-new");
        if (c.call != SAVE_NEW || c.held == FILE_ITSELF) write_file(file, old);
        if (c.held == TEMPORARY) write_file(temporary, counting(100));
        LockHolder holder(c.held == FOLDER ? dir.dir() : c.held == FILE_ITSELF ? file : temporary);
        ASSERT_TRUE(holder.holds()) << "the other program could not lock it";

        const auto start = std::chrono::steady_clock::now();
        std::vector<uint8_t> loaded(old.size() + 10, 0);
        const uint32_t n = c.call == LOAD
                               ? load_file_at(file.c_str(), loaded.data(), static_cast<uint32_t>(loaded.size()), 0)
                               : save_file(file.c_str(), data.data(), static_cast<uint32_t>(data.size()));
        const auto took = std::chrono::steady_clock::now() - start;

        EXPECT_LT(took, std::chrono::seconds(4)) << "waited for the lock";
        const uint32_t whole = c.call == LOAD ? static_cast<uint32_t>(old.size()) : static_cast<uint32_t>(data.size());
        EXPECT_EQ(n, c.done ? whole : 0u);
        if (c.call == LOAD) {
            if (c.done) {
                EXPECT_TRUE(std::equal(old.begin(), old.end(), loaded.begin()));
            }
        } else {
            EXPECT_EQ(read_file(file), c.done ? data : old);
        }
        std::set<std::string> names {"dump.sfc"};
        if (c.held == TEMPORARY) names.insert(".dump.sfc.vm-new");
        EXPECT_EQ(names_in(dir.dir()), names);
        if (c.held == TEMPORARY) {
            EXPECT_EQ(read_file(temporary), counting(100)) << "the locked file was changed";
        }
    }
}

// What stands beside the file at a name that a save would take, and is no
// file of the saver's (another user's file in a folder that all may write,
// with and without the sticky bit; a folder), stays as it was through every
// save, and each save goes through a file beside the target under another
// name: never written over in place nor under the user's name directly, so
// that a save ended at any of its steps leaves the old file or the new one
// whole, and the next save is clean.
TEST(SaveFile, WhatIsNotTheSavesOwnStaysBesideTheFile) {
    enum Planted { COLLEAGUES_FILE, FOLDER };
    struct Case {
        const char* what;   // what the case shows
        const char* name;   // where it stands
        Planted planted;    // what stands there
        mode_t folder_mode;
    };
    const Case cases[] = {
        {"another user's file at the backup name, a folder all may write", ".dump.sfc.vm-old", COLLEAGUES_FILE, 0777},
        {"another user's file at the temporary name, a folder all may write", ".dump.sfc.vm-new", COLLEAGUES_FILE,
         0777},
        {"another user's file at the backup name, a sticky folder", ".dump.sfc.vm-old", COLLEAGUES_FILE, 01777},
        {"another user's file at the temporary name, a sticky folder", ".dump.sfc.vm-new", COLLEAGUES_FILE, 01777},
        {"a folder at the backup name", ".dump.sfc.vm-old", FOLDER, 0777},
        {"a folder at the temporary name", ".dump.sfc.vm-new", FOLDER, 0777},
    };
    if (geteuid() != 0) GTEST_SKIP() << "needs root to save as one user beside another user's files";
    const std::vector<uint8_t> planted_bytes = counting(200);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BesideTheFile beside;
        beside.names = {c.name};
        beside.saver = OWNER;
        beside.folder_mode = c.folder_mode;
        beside.plant = [&](const std::string& folder) -> std::string {
            const std::string at = folder + "/" + c.name;
            if (c.planted == FOLDER) {
                if (mkdir(at.c_str(), 0755) != 0) return "cannot make " + at;
            } else {
                write_file(at, planted_bytes);
            }
            if (lchown(at.c_str(), COLLEAGUE_ID, SHARED_GROUP) != 0) return "cannot give " + at + " away";
            return std::string();
        };
        TempDir dir;
        ASSERT_EQ(chmod(dir.dir().c_str(), 0755), 0);
        // Several saves in turn, the first to a new name.
        const std::string folder = dir.path("saves"), file = folder + "/dump.sfc", at = folder + "/" + c.name;
        ASSERT_TRUE(fs::create_directory(folder));
        ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
        ASSERT_EQ(beside.plant(folder), "");
        struct stat planted_st;
        ASSERT_EQ(lstat(at.c_str(), &planted_st), 0);
        ino_t before = 0;
        for (unsigned round = 0; round < 3; ++round) {
            SCOPED_TRACE("save " + std::to_string(round + 1));
            const std::vector<uint8_t> data = new_bytes(2000 + round);
            const int result = save_in_child(OWNER, false, file, data);
            if (result == CANNOT_SET_UP) GTEST_SKIP() << "this machine cannot switch users";
            EXPECT_EQ(result, SAVED);
            EXPECT_EQ(read_file(file), data);
            EXPECT_NE(inode_of(file), before) << "written in place";
            before = inode_of(file);
            struct stat now;
            ASSERT_EQ(lstat(at.c_str(), &now), 0) << "what stood beside the file is gone";
            EXPECT_EQ(now.st_ino, planted_st.st_ino) << "what stood beside the file was moved";
            EXPECT_EQ(now.st_uid, planted_st.st_uid);
            if (c.planted == COLLEAGUES_FILE) {
                EXPECT_EQ(read_file(at), planted_bytes);
            }
            EXPECT_EQ(names_in(folder), (std::set<std::string> {"dump.sfc", c.name}));
        }
        // And ended at each step, over a file and to a new name.
        for (bool existing : {true, false}) {
            SCOPED_TRACE(existing ? "ended at each step, over a file" : "ended at each step, to a new name");
            EXPECT_GE(save_cut_off_at_each_step(dir.dir(), existing, beside), 5u);
        }
    }
}

// Two saves of one name on ext4, which gives a new file the number of one
// just removed: one save is held at a chosen moment while the other runs
// whole. A save reports success only where the name holds its bytes, and
// the save that put the old file back moves nothing away from the name, so
// that the other save's file stays there.
TEST(SaveFile, SaveHeldWhileAnotherRunsReportsWhatTheNameHolds) {
    struct Case {
        const char* what;     // what the case shows
        bool existing;        // a file stands at the name
        bool old_at_backup;   // the name stands empty, the old file at the backup name
        FileCall call;        // where the held save stops
        CallEdge edge;
        bool held_saves;      // the held save succeeds
    };
    const Case cases[] = {
        {"over a file, held just before its new file takes the name", true, false, FileCall::Replace,
         CallEdge::Entry, false},
        {"to a new name, held just before its new file takes the name", false, false, FileCall::Move,
         CallEdge::Entry, false},
        {"the old file at the backup name, held just after it put the old file back", false, true, FileCall::Move,
         CallEdge::Return, false},
    };
    LoopVolume volume(FileSystem::Ext4, 16 * 1024 * 1024);
    const std::string why_not = volume.set_up();
    if (!why_not.empty()) GTEST_SKIP() << why_not;
    const std::vector<uint8_t> old = counting(3000), held_bytes = new_bytes(5000), other_bytes = counting(4000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = volume.root() / ("case-" + std::to_string(&c - cases));
        ASSERT_TRUE(fs::create_directory(folder));
        const std::string file = (folder / "d.sfc").string();
        if (c.existing) write_file(file, old);
        if (c.old_at_backup) write_file((folder / ".d.sfc.vm-old").string(), old);

        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            stop_process_at_call(c.call, c.edge);
            const uint32_t n = save_file(file.c_str(), held_bytes.data(), static_cast<uint32_t>(held_bytes.size()));
            _exit(n == held_bytes.size() ? SAVED : NOT_SAVED);
        }
        int status = 0;
        while (waitpid(pid, &status, WUNTRACED) < 0 && errno == EINTR) {
        }
        if (!WIFSTOPPED(status)) {
            ADD_FAILURE() << "the held save ran to its end";
            continue;
        }
        const bool other_saved =
            save_file(file.c_str(), other_bytes.data(), static_cast<uint32_t>(other_bytes.size())) == other_bytes.size();
        kill(pid, SIGCONT);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ASSERT_TRUE(WIFEXITED(status));
        const bool held_saved = WEXITSTATUS(status) == SAVED;

        const std::vector<uint8_t> now = read_file(file);
        EXPECT_TRUE(other_saved) << "the save that ran whole failed";
        EXPECT_EQ(held_saved, c.held_saves);
        if (held_saved) {
            EXPECT_EQ(now, held_bytes) << "the held save succeeded, its bytes do not stand";
        }
        if (other_saved) {
            EXPECT_EQ(now, other_bytes) << "the other save succeeded, its bytes do not stand";
        }
        EXPECT_EQ(names_in(folder), std::set<std::string> {"d.sfc"});
    }
}
