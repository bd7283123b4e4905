// Saves on real file systems, each a small volume on a loop device: the
// FUSE volumes that removable drives often carry, exFAT and NTFS; a
// copy-on-write btrfs volume, whose overwrites take new room, nearly full,
// a btrfs subvolume at its quota limit, and an overlay over a nearly full
// btrfs; and xfs, whose files carry a project ID.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "link/reader_link.h"
#include "support/loop_volume.h"
#include "support/odd_files.h"
#include "support/save_cut_off.h"
#include "support/save_files.h"
#include "support/sim_fixture.h"
#include "support/tight_volumes.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t MiB = 1024 * 1024;

// `n` bytes that differ from those of another `seed`.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * seed + (i >> 12) + seed);
    return bytes;
}

// Makes `folder` holding "dump.sfc" with the bytes `old` and, where asked,
// "second.sfc" as its second name; `names` tells the names it holds.
void make_old_file(const fs::path& folder, const std::vector<uint8_t>& old, bool second_name,
                   std::set<std::string>* names) {
    ASSERT_TRUE(fs::create_directory(folder));
    const fs::path file = folder / "dump.sfc";
    write_file(file.string(), old);
    *names = {"dump.sfc"};
    if (second_name) {
        ASSERT_EQ(link(file.c_str(), (folder / "second.sfc").c_str()), 0) << strerror(errno);
        names->insert("second.sfc");
    }
}

// What a file holds, as far as it is the new bytes and then the old ones,
// for messages.
std::string made_of(const std::vector<uint8_t>& held, const std::vector<uint8_t>& data,
                    const std::vector<uint8_t>& old) {
    const size_t new_start = std::mismatch(held.begin(), held.end(), data.begin(), data.end()).first - held.begin();
    const bool old_after = held.size() == old.size() && std::equal(held.begin() + new_start, held.end(),
                                                                   old.begin() + new_start);
    return std::to_string(held.size()) + " bytes, the first " + std::to_string(new_start) + " of them new, " +
           (old_after ? "the rest old" : "the rest neither all new nor all old");
}

// A save of `data` over `old` that answered `saved` either saved, every
// name in `folder` then holding the new bytes, or failed, every name holding
// the old bytes whole; `context` ends each message.
void expect_whole(const fs::path& folder, const std::set<std::string>& names, uint32_t saved,
                  const std::vector<uint8_t>& data, const std::vector<uint8_t>& old, const std::string& context) {
    EXPECT_TRUE(saved == data.size() || saved == 0) << saved;
    const std::vector<uint8_t>& now = saved == data.size() ? data : old;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> held = read_file((folder / name).string());
        EXPECT_TRUE(held == now) << (saved ? "saved, but the file lacks new bytes: "
                                           : "not saved, and the old file lost bytes: ")
                                 << made_of(held, data, old) << context;
    }
}

}  // namespace

// The FUSE volumes that removable drives often carry, exFAT (without links)
// and NTFS through ntfs-3g, have neither the rename that refuses a taken name
// nor the one that exchanges two, and btrfs copies on write; a save there is
// a save as on any other volume: a new name and an existing file are saved with nothing left beside
// them, a save ended at any of its steps leaves the name holding the old
// file or the new one whole (a new name: nothing, or the new file), and the
// next save replaces the file as usual.
TEST(SaveVolumes, FuseAndCopyOnWriteVolumesSaveAsAnyOther) {
    struct Kind {
        const char* what;     // the file system
        FileSystem system;    // the volume that carries it
        uint64_t image_bytes; // the size of its volume
    };
    const Kind kinds[] = {
        {"exFAT", FileSystem::ExFat, 32 * MiB},
        {"NTFS", FileSystem::Ntfs, 32 * MiB},
        {"btrfs", FileSystem::Btrfs, 128 * MiB},
    };
    struct Case {
        const char* what;  // what the case shows
        bool existing;     // a file stands at the name before the save
        bool cut_off;      // the save is ended at each of its steps in turn, then saved again
    };
    const Case cases[] = {
        {"to a new name", false, false},
        {"over an existing file", true, false},
        {"ended at each step, over an existing file", true, true},
        {"ended at each step, to a new name", false, true},
    };
    const std::vector<uint8_t> old = pattern(5000, 13), data = pattern(7000, 7);
    std::string skipped;
    bool any = false;
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.what);
        LoopVolume volume(k.system, k.image_bytes);
        const std::string missing = volume.set_up();
        if (!missing.empty()) {
            std::cout << "skipped \"" << k.what << "\": " << missing << "\n";
            skipped += std::string(skipped.empty() ? "" : "; ") + k.what + ": " + missing;
            continue;
        }
        any = true;
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.what);
            const fs::path folder = volume.root() / ("case-" + std::to_string(i));
            ASSERT_TRUE(fs::create_directory(folder));
            if (c.cut_off) {
                EXPECT_GE(save_cut_off_at_each_step(folder.string(), c.existing), 5u)
                    << "the save was ended at too few steps";
                continue;
            }
            const fs::path file = folder / "dump.sfc";
            if (c.existing) write_file(file.string(), old);

            EXPECT_EQ(save_file(file.c_str(), data.data(), static_cast<uint32_t>(data.size())), data.size());

            EXPECT_EQ(read_file(file.string()), data);
            EXPECT_EQ(names_in(folder), std::set<std::string> {"dump.sfc"});
        }
    }
    if (!any) GTEST_SKIP() << skipped;
}

// On a copy-on-write volume (btrfs) an overwrite takes as much new room as a
// second copy, so a disk without room for one has none to write the file
// over in place either, nor to write the old bytes back: a save of a file,
// with one name or two, either saves or fails and leaves the old file as it
// was, byte for byte, under every name it has, and no file beside it; never a
// mix of the two. With room to spare a file with a second name is written
// over in place, keeping both names.
TEST(SaveVolumes, NearlyFullCopyOnWriteVolumeNeverMixesTheFile) {
    struct Case {
        const char* what;  // what the case shows
        bool second_name;  // the file has a second name
        bool nearly_full;  // about 1 MB free beside the file; else room to spare
    };
    const Case cases[] = {
        {"one name, about 1 MB free: saved, or kept as it was", false, true},
        {"a second name, about 1 MB free: saved, or kept as it was", true, true},
        {"a second name, room to spare: written over in place", true, false},
    };
    const uint32_t SIZE = 4 * MiB;
    const std::vector<uint8_t> old = pattern(SIZE, 13), data = pattern(SIZE, 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoopVolume volume(FileSystem::Btrfs, 128 * MiB);
        const std::string missing = volume.set_up();
        if (!missing.empty()) GTEST_SKIP() << missing;
        const fs::path folder = volume.root() / "files", file = folder / "dump.sfc";
        std::set<std::string> names;
        ASSERT_NO_FATAL_FAILURE(make_old_file(folder, old, c.second_name, &names));
        if (c.nearly_full) {
            const std::string why = fill_but_1_mib(volume.root());
            ASSERT_TRUE(why.empty()) << why;
            ASSERT_LT(free_bytes(folder), SIZE) << "a second copy must not fit";
        } else {
            ASSERT_GE(free_bytes(folder), 2 * SIZE) << "a second copy must fit";
        }
        ASSERT_TRUE(read_file(file.string()) == old) << "the old file was not written whole";
        const ino_t before = inode_of(file);

        const uint32_t saved = save_file(file.c_str(), data.data(), SIZE);

        if (!c.nearly_full) {
            EXPECT_EQ(saved, SIZE);
        }
        expect_whole(folder, names, saved, data, old, "");
        if (c.second_name) {
            for (const std::string& name : names) EXPECT_EQ(inode_of(folder / name), before) << "not written in place";
        }
        EXPECT_EQ(names_in(folder), names);
    }
}

// A file that btrfs keeps without copy on write (`chattr +C`, which a file
// takes only while it is empty) is replaced by one that is kept so too: the
// new file takes the flag while it is still empty.
TEST(SaveVolumes, ReplacementOnBtrfsKeepsNoCopyOnWrite) {
    LoopVolume volume(FileSystem::Btrfs, 128 * MiB);
    const std::string missing = volume.set_up();
    if (!missing.empty()) GTEST_SKIP() << missing;
    const fs::path file = volume.root() / "dump.sfc";
    write_file(file.string(), {});
    ASSERT_TRUE(set_flags(file.string(), FS_NOCOW_FL)) << strerror(errno);
    write_file(file.string(), pattern(6000, 13));
    ASSERT_TRUE(flags_of(file.string()) & FS_NOCOW_FL);
    const ino_t before = inode_of(file);
    const std::vector<uint8_t> data = pattern(9000, 7);

    EXPECT_EQ(save_file(file.c_str(), data.data(), static_cast<uint32_t>(data.size())), data.size());

    EXPECT_EQ(read_file(file.string()), data);
    EXPECT_NE(inode_of(file), before) << "written in place";
    EXPECT_TRUE(flags_of(file.string()) & FS_NOCOW_FL) << "the replacement copies on write";
    EXPECT_EQ(names_in(volume.root()), std::set<std::string> {"dump.sfc"});
}

// Two volumes without room for an overwrite that the file's file system
// does not tell of: a btrfs subvolume at its quota limit, whose disk has
// hundreds of MB free and statfs says so, and an overlay whose upper folder
// is on a nearly full btrfs, which names itself overlay and not btrfs,
// though every overwrite there copies on write. Neither has room for a
// second copy of the file, nor for the old bytes to go back once new ones
// have taken the room: a save of a file, with one name or two, either saves
// (the new bytes under every name) or fails and leaves the old file as it
// was, byte for byte, under every name it has, and no file beside it; never
// a mix of the two.
TEST(SaveVolumes, AtAQuotaLimitOrOnAnOverlayNeverMixesTheFile) {
    enum class Where { Quota, Overlay };
    struct Case {
        const char* what;  // what the case shows
        Where where;       // the volume
        bool second_name;  // the file has a second name
    };
    const Case cases[] = {
        {"a btrfs subvolume at its quota limit, one name", Where::Quota, false},
        {"a btrfs subvolume at its quota limit, a second name", Where::Quota, true},
        {"an overlay over a nearly full btrfs, one name", Where::Overlay, false},
        {"an overlay over a nearly full btrfs, a second name", Where::Overlay, true},
    };
    const uint32_t SIZE = 4 * MiB;
    const std::vector<uint8_t> old = pattern(SIZE, 13), data = pattern(SIZE, 7);
    std::string skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // 12 MiB the quota, 11 MiB used, the old file among it; the disk
        // beside it nearly empty.
        std::unique_ptr<TightVolume> volume;
        if (c.where == Where::Quota)
            volume = std::make_unique<QuotaSubvolume>(512 * MiB, 12 * MiB, 11 * MiB);
        else
            volume = std::make_unique<OverlayOnBtrfs>(128 * MiB);
        const std::string missing = volume->set_up();
        if (!missing.empty()) {
            std::cout << "skipped \"" << c.what << "\": " << missing << "\n";
            skipped += std::string(skipped.empty() ? "" : "; ") + c.what + ": " + missing;
            continue;
        }
        [&] {
            const fs::path folder = volume->root() / "files", file = folder / "dump.sfc";
            std::set<std::string> names;
            ASSERT_NO_FATAL_FAILURE(make_old_file(folder, old, c.second_name, &names));
            const std::string why = volume->tighten();
            ASSERT_TRUE(why.empty()) << why;
            if (c.where == Where::Quota) {
                ASSERT_GE(free_bytes(folder), 100 * MiB) << "the disk must tell room to spare";
            } else {
                ASSERT_LT(free_bytes(folder), SIZE) << "a second copy must not fit";
            }
            ASSERT_TRUE(read_file(file.string()) == old) << "the old file was not written whole";
            const std::string room = volume->room();

            const uint32_t saved = save_file(file.c_str(), data.data(), SIZE);

            expect_whole(folder, names, saved, data, old, "; before the save " + room + "; after it " + volume->room());
            EXPECT_EQ(names_in(folder), names);
        }();
    }
    if (!skipped.empty()) GTEST_SKIP() << "not run: " << skipped;
}

// A file on xfs carries a project ID, under which project quotas count its
// blocks and which only root may change; a new file takes its folder's, where
// the folder hands one on (`chattr +P`), else none, and xfs moves no file of
// another project into such a folder. A save keeps the file's project ID and
// saves the new bytes, whether it replaces the file or writes it in place.
TEST(SaveVolumes, ReplaceOnXfsKeepsProjectId) {
    struct Case {
        const char* what;         // what the case shows
        uint32_t folder_project;  // the project ID that the folder hands on, if any
    };
    const Case cases[] = {
        {"in a folder that hands on no project ID", 0},
        {"in a folder that hands on project 7", 7},
    };
    LoopVolume volume(FileSystem::Xfs, XFS_LEAST_BYTES);
    const std::string missing = volume.set_up();
    if (!missing.empty()) GTEST_SKIP() << missing;
    const std::vector<uint8_t> old = pattern(6000, 13), data = pattern(9000, 7);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        [&] {
            const fs::path folder = volume.root() / ("case-" + std::to_string(i));
            ASSERT_TRUE(fs::create_directory(folder));
            if (c.folder_project) {
                ASSERT_TRUE(set_project(folder.string(), c.folder_project, true)) << strerror(errno);
            }
            const fs::path file = folder / "dump.sfc";
            write_file(file.string(), old);
            ASSERT_TRUE(set_project(file.string(), 42)) << strerror(errno);
            ASSERT_EQ(project_of(file.string()), 42);
            const ino_t before = inode_of(file);

            EXPECT_EQ(save_file(file.c_str(), data.data(), static_cast<uint32_t>(data.size())), data.size());

            const char* how = inode_of(file) == before ? "written in place" : "replaced";
            EXPECT_EQ(read_file(file.string()), data) << how;
            EXPECT_EQ(project_of(file.string()), 42) << how;
            EXPECT_EQ(names_in(folder), std::set<std::string> {"dump.sfc"});
        }();
    }
}
