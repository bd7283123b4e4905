// The user's files as a user's machine has them, through every job that
// opens one: a disk that fills up during a save, a FIFO chosen as a file, and
// a volume whose reads claim more than they were asked for.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include "link/reader_link.h"
#include "sim/menu_builder.h"
#include "support/odd_files.h"
#include "support/job_traffic.h"
#include "support/save_files.h"
#include "support/sim_fixture.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t FOUR_MB = 0x400000;
constexpr uint32_t MENU_SIZE = 0x80000;
constexpr uint32_t MAP_SIZE = 512;
constexpr uint32_t SRAM_SIZE = 0x8000;
constexpr size_t PAGE = 4096;
// How long a job may take from the step before its open of the user's file
// to its refusal.
constexpr int PATIENCE_MS = 1000;

size_t whole_pages(size_t bytes) { return (bytes + PAGE - 1) / PAGE * PAGE; }

// Puts on the cassette what the job needs: Dump All a menu program with an
// empty directory, so that it saves the menu program alone.
void prepare_cassette(SimCassette& cassette, int job) {
    if (job == JOB_DUMP_ALL) build_menu_cassette(cassette, {});
}

// The file a saving job writes for the chosen path: the path itself, or, for
// Dump All, the menu program's name beside it.
std::string saved_path(int job, const std::string& chosen) {
    if (job != JOB_DUMP_ALL) return chosen;
    SimCassette menu;
    build_menu_cassette(menu, {});
    char suffix[16];
    snprintf(suffix, sizeof suffix, "_%.8x.sfc", crc32_of(menu.flash.data(), MENU_SIZE));
    return chosen.substr(0, chosen.size() - 4) + suffix;
}

// Puts the chosen path in the job's field: a map dump takes the map's.
RunResult run_with_file(int job, const std::string& chosen, VirtualTime& time) {
    const QString path = QString::fromStdString(chosen);
    return job == JOB_DUMP_MAP ? run_job(job, {}, path, &time.clock) : run_job(job, path, {}, &time.clock);
}

std::string with_path(std::string line, const std::string& path) {
    const size_t at = line.find('$');
    if (at != std::string::npos) line.replace(at, 1, path);
    return line;
}

// A run watched for a refusal: the command-file writes that the reader had
// taken when the refusal line came, and when the stretch that must stay
// quiet after it ended.
struct RefusedRun {
    RunResult run;
    uint64_t writes_at_refusal = 0;
    uint64_t writes_at_quiet_end = 0;
};

// Runs the job; `quiet_until` is the line that ends the quiet stretch, the
// run's end when empty; `watch` sees every line too.
RefusedRun run_refused(SimReader& reader, VirtualTime& time, int job, const QString& file, const QString& map,
                       const std::string& refusal, const std::string& quiet_until,
                       const std::function<void(const std::string&)>& watch = nullptr) {
    RefusedRun out;
    bool refused = false;
    bool quiet_ended = false;
    out.run = run_job(job, file, map, &time.clock, nullptr, [&](const std::string& text) {
        if (watch) watch(text);
        if (!refused && text == refusal) {
            refused = true;
            out.writes_at_refusal = reader.counters.command_writes;
        }
        if (refused && !quiet_ended && text == quiet_until) {
            quiet_ended = true;
            out.writes_at_quiet_end = reader.counters.command_writes;
        }
    });
    if (!quiet_ended) out.writes_at_quiet_end = reader.counters.command_writes;
    return out;
}

void expect_refused(const RefusedRun& r, const std::string& refusal) {
    EXPECT_TRUE(r.run.has(refusal)) << "no line \"" << refusal << "\"";
    EXPECT_EQ(r.run.end(), 0);
    EXPECT_EQ(r.writes_at_quiet_end, r.writes_at_refusal) << "the reader was written to after the refusal";
}

}  // namespace

// Each saving job on a file system that runs out of room partway through the
// new file: the job fails with its save line, the user's file keeps every
// byte it had, and no other file is left beside it. A new file that fits in
// the old one's place is written there, as an overwrite would.
TEST(UserFiles, FullDiskKeepsTheOldFileUnlessTheNewOneFitsInItsPlace) {
    struct Case {
        const char* what;
        int job;
        uint32_t size;        // bytes the job saves
        std::string failure;  // its save failure line, `$` for the saved file's path; empty: it saves
    };
    const Case cases[] = {
        {"Dump 4MB", JOB_DUMP_4MB, FOUR_MB, "err:Can not save file $"},
        {"Dump All, the menu program", JOB_DUMP_ALL, MENU_SIZE, "err:Can not save file $"},
        // No room at all beside the old map, but the new one fits in the old
        // one's page.
        {"Dump Map", JOB_DUMP_MAP, MAP_SIZE, ""},
        {"Read SRAM", JOB_READ_SRAM, SRAM_SIZE, "err:Save sram file error: $"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The old file is half the new one's size, and the disk has room for
        // it and a quarter more: the new file fits neither beside the old
        // one nor, but for the map, in its place.
        const std::vector<uint8_t> old = byte_pattern(c.size / 2, 3);
        SmallFileSystem small(whole_pages(old.size()) + c.size / 4 / PAGE * PAGE);
        if (!small.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here: " << small.why();
        AttachedReader attached;
        VirtualTime time;
        prepare_cassette(attached.reader.cassette, c.job);
        const std::string saved = saved_path(c.job, small.path("cart.sfc"));
        write_file(saved, old);
        ASSERT_EQ(read_file(saved), old);
        ASSERT_LT(small.free_bytes(), c.size) << "the new file must not fit";

        RunResult r = run_with_file(c.job, small.path("cart.sfc"), time);

        if (c.failure.empty()) {
            const SimCassette& cassette = attached.reader.cassette;
            std::vector<uint8_t> map(cassette.map[0], cassette.map[0] + SimCassette::MAP_SIZE);
            map.insert(map.end(), cassette.map[1], cassette.map[1] + SimCassette::MAP_SIZE);
            EXPECT_EQ(r.end(), 1);
            EXPECT_EQ(read_file(saved), map);
        } else {
            EXPECT_TRUE(r.has(with_path(c.failure, saved))) << "no save failure line";
            EXPECT_EQ(r.end(), 0);
            EXPECT_EQ(read_file(saved), old) << "the user's file lost its bytes";
        }
        EXPECT_EQ(names_in(small.root()), std::set<std::string> {fs::path(saved).filename().string()});
    }
}

// Each saving job writing over a file of the same size with a second name,
// which is saved in place, cut off partway (a quota, an I/O error, a pulled
// drive; here a cap on the size of the files written): the job fails with
// its save line, and both names keep every byte the file had.
TEST(UserFiles, SaveCutOffInPlaceKeepsTheOldFile) {
    struct Case {
        const char* what;
        int job;
        uint32_t size;        // bytes the job saves
        std::string failure;  // its save failure line, `$` for the saved file's path
    };
    const Case cases[] = {
        {"Dump 4MB", JOB_DUMP_4MB, FOUR_MB, "err:Can not save file $"},
        {"Dump All, the menu program", JOB_DUMP_ALL, MENU_SIZE, "err:Can not save file $"},
        {"Read SRAM", JOB_READ_SRAM, SRAM_SIZE, "err:Save sram file error: $"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> old = byte_pattern(c.size, 3);
        AttachedReader attached;
        VirtualTime time;
        TempDir dir;
        prepare_cassette(attached.reader.cassette, c.job);
        const std::string saved = saved_path(c.job, dir.path("cart.sfc"));
        write_file(saved, old);
        const std::string second = dir.path("second.sfc");
        ASSERT_EQ(link(saved.c_str(), second.c_str()), 0);

        RunResult r;
        {
            FileSizeLimit cap(1024);
            r = run_with_file(c.job, dir.path("cart.sfc"), time);
        }

        EXPECT_TRUE(r.has(with_path(c.failure, saved))) << "no save failure line";
        EXPECT_EQ(r.end(), 0);
        EXPECT_EQ(read_file(saved), old) << "the user's file lost its bytes";
        EXPECT_EQ(read_file(second), old);
        EXPECT_EQ(names_in(dir.dir()), (std::set<std::string> {fs::path(saved).filename().string(), "second.sfc"}));
    }
}

// A FIFO chosen where each job opens a user's file: the job refuses it at
// once with its own failure line, writes nothing more to the reader, and the
// FIFO stays as it was.
TEST(UserFiles, FifoIsRefusedWithoutWaiting) {
    struct Case {
        const char* what;
        int job;
        bool map;                 // the FIFO is the map file of "Flash"
        std::string before;       // the line after which the job opens it, `$` for its path
        std::string refusal;      // the job's failure line
        std::string quiet_until;  // nothing is written from the refusal to this line; empty: the end
    };
    const Case cases[] = {
        // The map is written first; the ROM's refusal ends the job.
        {"Flash, the ROM", JOB_FLASH, false, "msg:Flash rom file.", "err:Load rom file error", ""},
        // The map's refusal leaves the cassette's map areas alone; the ROM is flashed after it.
        {"Flash, the map", JOB_FLASH, true, "msg:Write Map file.", "err:Load rom file error", "msg:Flash rom file."},
        {"Write SRAM", JOB_WRITE_SRAM, false, "msg:Write sram from: $", "err:Load sram file error", ""},
        {"Read SRAM", JOB_READ_SRAM, false, "msg:Dump sram to: $", "err:Save sram file error: $", ""},
        {"Dump 4MB", JOB_DUMP_4MB, false, "msg:Dump rom success.", "err:Can not save file $", ""},
        {"Dump All, the menu program's name", JOB_DUMP_ALL, false, "msg:Dump rom success.",
         "err:Can not save file $", ""},
        {"Dump Map", JOB_DUMP_MAP, false, "ok:Flash id supported.", "err:Save file error:$", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AttachedReader attached;
        VirtualTime time;
        TempDir dir;
        prepare_cassette(attached.reader.cassette, c.job);
        const std::string chosen = dir.path("cart.sfc");
        const std::string fifo = saved_path(c.job, chosen);
        ASSERT_TRUE(make_fifo(fifo));
        const std::string rom = dir.path("game.sfc");
        const std::string map = dir.path("game.map");
        write_file(rom, {1, 2, 3, 4, 5});
        write_file(map, byte_pattern(MAP_SIZE, 5));
        QString file = QString::fromStdString(chosen);
        QString map_file;
        if (c.job == JOB_FLASH) {
            file = QString::fromStdString(c.map ? rom : fifo);
            map_file = QString::fromStdString(c.map ? fifo : map);
        } else if (c.job == JOB_DUMP_MAP) {
            std::swap(file, map_file);
        }
        const std::string refusal = with_path(c.refusal, fifo);
        const std::string before = with_path(c.before, fifo);

        FifoGuard guard(fifo, PATIENCE_MS);
        RefusedRun r = run_refused(attached.reader, time, c.job, file, map_file, refusal, c.quiet_until,
                                   [&](const std::string& text) {
                                       if (text == before) guard.arm();
                                       if (text == refusal) guard.disarm();
                                   });
        guard.disarm();

        EXPECT_FALSE(guard.released()) << "the job waited on the FIFO";
        expect_refused(r, refusal);
        struct stat st;
        EXPECT_TRUE(lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
        std::set<std::string> expected {fs::path(fifo).filename().string(), "game.sfc", "game.map"};
        EXPECT_EQ(names_in(dir.dir()), expected);
    }
}

// The user's file lies on a volume whose reads claim more bytes than were
// asked for: the job refuses the file as one it cannot load, and nothing is
// read or written past the work buffers (the sanitizer build would stop on
// it).
TEST(UserFiles, ReadsClaimingMoreThanAskedAreRefused) {
    struct Case {
        const char* what;
        int job;
        uint32_t extra;       // bytes each read claims beyond the request
        std::string refusal;  // the job's load failure line
    };
    const Case cases[] = {
        // One byte more would fill a wrapped length behind the image.
        {"Flash, one byte more", JOB_FLASH, 1, "err:Load rom file error"},
        {"Flash, 4 MB more", JOB_FLASH, FOUR_MB, "err:Load rom file error"},
        // One byte more would write a stale byte past the image.
        {"Write SRAM, one byte more", JOB_WRITE_SRAM, 1, "err:Load sram file error"},
        // 4 MB more would write from past the end of the work buffer.
        {"Write SRAM, 4 MB more", JOB_WRITE_SRAM, FOUR_MB, "err:Load sram file error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AttachedReader attached;
        VirtualTime time;
        TempDir dir;
        const std::string map = dir.path("game.map");
        write_file(map, byte_pattern(MAP_SIZE, 5));
        BoastingVolume volume("USER.BIN", byte_pattern(c.job == JOB_FLASH ? FOUR_MB : SRAM_SIZE, 9), c.extra);
        attach_volume('G', &volume, DRIVE_FIXED, "DATA");
        const std::vector<uint8_t> sram_before = attached.reader.cassette.sram;

        RefusedRun r = run_refused(attached.reader, time, c.job, "G:\\USER.BIN",
                                   c.job == JOB_FLASH ? QString::fromStdString(map) : QString(), c.refusal, "");
        detach_volume('G');

        expect_refused(r, c.refusal);
        EXPECT_TRUE(attached.reader.cassette.sram == sram_before);
    }
}
