// Saves that fail or are cut off: a save that cannot be made in full, a
// write cut off partway, each call of a replacement and of a save in place
// failing, a save ended at any of its steps and what it leaves beside the
// file; and the files that are not written over in place: one with holes,
// one larger than a save keeps, and one on a file system that cannot be
// named where the room for its bytes cannot be had.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "link/reader_link.h"
#include "platform/file_faults.h"
#include "support/odd_files.h"
#include "support/save_cut_off.h"
#include "support/save_files.h"
#include "support/sim_fixture.h"

namespace fs = std::filesystem;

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
// included, under both its names; also where the writes that put the old
// bytes back fail at first, as on a disk or under a quota that gives back the
// room of the failed write only a moment later.
TEST(SaveFile, FailedCallInPlaceKeepsEveryOldByte) {
    struct Case {
        const char* what;  // what the case shows
        FileCall call;     // the call that fails
        unsigned skip;     // calls of it that go through first
        size_t old_size, new_size;
        unsigned count = 1;  // calls of it that fail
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
        {"a write fails, and the first that puts the old bytes back", FileCall::Write, 0, 6000, 6000, 2},
        {"a write fails, and the first two that put the old bytes back, growing", FileCall::Write, 0, 2000, 6000, 3},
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
        fail_file_calls(c.call, ERROR_IO_DEVICE, c.count, c.skip);

        EXPECT_EQ(save_file(file.c_str(), data.data(), static_cast<uint32_t>(data.size())), 0u);

        EXPECT_EQ(read_file(file), old) << "the old file lost bytes";
        EXPECT_EQ(read_file(second), old);
        EXPECT_EQ(inode_of(file), before);
        EXPECT_EQ(names_in(dir.dir()), (std::set<std::string> {"dump.sfc", "second.sfc"}));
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
