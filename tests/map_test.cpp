#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "support/job_traffic.h"
#include "support/sim_fixture.h"

namespace {

const std::string MENU_DONE = "ok:Initial menu success.";
const std::string MAP_START = "msg:Write Map file.";
const std::string ROM_START = "msg:Flash rom file.";

// Both map areas as a map file: the first chip's, then the second's.
std::vector<uint8_t> map_areas(const SimCassette& cassette) {
    std::vector<uint8_t> out(cassette.map[0], cassette.map[0] + 256);
    out.insert(out.end(), cassette.map[1], cassette.map[1] + 256);
    return out;
}

void set_map_areas(SimCassette& cassette, const std::vector<uint8_t>& bytes) {
    std::copy(bytes.begin(), bytes.begin() + 256, cassette.map[0]);
    std::copy(bytes.begin() + 256, bytes.begin() + 512, cassette.map[1]);
}

// A path longer than `length` bytes whose folders exist, so that only its
// length can stop a file from being written there.
std::string long_existing_path(const TempDir& dir, size_t length) {
    std::string path = dir.dir();
    while (path.size() < length) {
        path += "/" + std::string(100, 'd');
        mkdir(path.c_str(), 0700);
    }
    return path + "/cassette.map";
}

std::vector<std::string> dump_map_opening(const std::string& path) {
    return {"msg:Dump map to: " + path, "msg:Unlock write...", "ok:Unlock write success", "msg:Check flash id...",
            "ok:Flash id supported."};
}

template <typename T>
std::vector<T> joined(std::vector<T> a, const std::vector<T>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(DumpMap, SavesBothAreasInPlaceOfALongerFile) {
    AttachedReader attached;
    VirtualTime time;
    TempDir dir;
    const std::string path = dir.path("cassette.map");
    set_map_areas(attached.reader.cassette, byte_pattern(512, 3));
    write_file(path, std::vector<uint8_t>(2000, 0x11));

    RunResult r = run_job(JOB_DUMP_MAP, {}, QString::fromStdString(path), &time.clock);

    EXPECT_EQ(lines_after(r, MENU_DONE), joined(dump_map_opening(path), {"msg:Save file to:" + path}));
    EXPECT_EQ(r.end(), 1);
    EXPECT_TRUE(r.progress().empty());
    EXPECT_EQ(read_file(path), byte_pattern(512, 3));
    // Both chips were returned to read mode after the map areas were read.
    EXPECT_TRUE(last_frame_writes(attached.reader, 0xE0AAAA, 0xF0));
}

TEST(DumpMap, FailuresWriteNoFile) {
    struct Case {
        const char* what;
        std::function<void(SimReader&)> setup;
        std::function<std::string(const TempDir&)> path;
        // Lines after the menu start-up; `$` stands for the path.
        std::vector<std::string> lines;
        int id_reads_of_second_chip;  // the menu start-up's included
    };
    auto plain = [](const TempDir& d) { return d.path("cassette.map"); };
    const std::vector<std::string> opening = {"msg:Dump map to: $", "msg:Unlock write...", "ok:Unlock write success",
                                              "msg:Check flash id..."};
    const Case cases[] = {
        // The port never unlocks: two waits, then the refusal; no ID is read.
        {"unlock", [](SimReader& r) { r.cassette.unlock_refusals = SimCassette::NEVER; }, plain,
         {"msg:Dump map to: $", "msg:Unlock write...", "err:Unlock write error"}, 1},
        // The first chip's ID is refused; the second chip is not asked.
        {"first id", [](SimReader& r) { r.cassette.chip_id[0] = 0x00C2; }, plain,
         joined(opening, {"err:Flash id not support:c2"}), 1},
        {"second id", [](SimReader& r) { r.cassette.chip_id[1] = 0xFFFF; }, plain,
         joined(opening, {"err:Flash id not support:ffff"}), 2},
        // The file cannot be created: a failure naming it, not a success.
        {"save", [](SimReader&) {}, [](const TempDir& d) { return d.path("missing/cassette.map"); },
         joined(opening, {"ok:Flash id supported.", "err:Save file error:$"}), 2},
        // The 8-bit path does not fit the 512-byte buffer.
        {"path", [](SimReader&) {}, [](const TempDir& d) { return long_existing_path(d, 520); },
         {"msg:Dump map to: $", "err:Path too long: $"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AttachedReader attached;
        VirtualTime time;
        TempDir dir;
        c.setup(attached.reader);
        const std::string path = c.path(dir);

        RunResult r = run_job(JOB_DUMP_MAP, {}, QString::fromStdString(path), &time.clock);

        std::vector<std::string> expected;
        for (std::string line : c.lines) {
            auto at = line.find('$');
            expected.push_back(at == std::string::npos ? line : line.replace(at, 1, path));
        }
        EXPECT_EQ(lines_after(r, MENU_DONE), expected);
        EXPECT_EQ(r.end(), 0);
        EXPECT_FALSE(file_exists(path));
        EXPECT_EQ(byte_writes(attached.reader, 0xE0AAAA, 0x90), c.id_reads_of_second_chip);
    }
}

// A reader, a virtual clock and a small ROM image for "Flash", so that the
// map write is what varies.
struct MapWriteBench {
    AttachedReader attached;
    VirtualTime time;
    TempDir dir;
    SimCassette& cassette = attached.reader.cassette;
    const std::string rom_path = dir.path("game.sfc");
    const std::string map_path = dir.path("game.map");

    MapWriteBench() { write_file(rom_path, byte_pattern(64, 9)); }
    RunResult flash(const std::string& map) {
        return run_job(JOB_FLASH, QString::fromStdString(rom_path), QString::fromStdString(map), &time.clock);
    }
    RunResult flash() { return flash(map_path); }
    std::string load_line() const { return "ok:Load map (" + map_path + ") 512 bytes."; }
    std::string rom_load_line() const { return "ok:Load rom (" + rom_path + ") 64 bytes."; }
    // The lines of a map write that gets as far as its comparison.
    std::vector<std::string> checked_lines() const {
        return {load_line(), "msg:Unlock write...", "ok:Unlock write success", "msg:Check flash id...",
                "ok:Flash id supported.", "msg:Erase map,please wait...", "ok:Erase chip success.",
                "msg:Flash map,please wait...", "msg:Flash finished.", "msg:Check map,please wait..."};
    }
};

TEST(MapWrite, LongerFileGivesItsFirst512Bytes) {
    MapWriteBench b;
    const std::vector<uint8_t> file = byte_pattern(700, 1);
    write_file(b.map_path, file);
    RunResult r = b.flash();

    EXPECT_EQ(lines_between(r, MAP_START, ROM_START),
              joined(b.checked_lines(), {"ok:Check map success.", "ok:Write Map success."}));
    EXPECT_EQ(map_areas(b.cassette), std::vector<uint8_t>(file.begin(), file.begin() + 512));
    std::vector<std::string> progress = r.progress();
    ASSERT_GE(progress.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(progress.begin(), progress.begin() + 5),
              (std::vector<std::string> {"0/1", "1/2", "2/2", "1/2", "2/2"}));
    EXPECT_EQ(b.cassette.map_erases[0], 1);
    EXPECT_EQ(b.cassette.map_erases[1], 1);
    // The first chip's area through bank 0xD0, the second's through 0xE0.
    auto blocks = frames_of_word(b.attached.reader, 0x0614);
    ASSERT_EQ(blocks.size(), 2u);
    for (int chip = 0; chip < 2; ++chip) {
        const uint8_t bank = chip ? 0xE0 : 0xD0;
        EXPECT_EQ(blocks[chip][3], bank);
        EXPECT_EQ(blocks[chip][4], bank);
        EXPECT_EQ(blocks[chip][6] | blocks[chip][7] << 8, 0xFF00);
        EXPECT_EQ(blocks[chip][8] | blocks[chip][9] << 8, 256);
    }
    EXPECT_EQ(r.lines().back(), "ok:Flash success.");
    EXPECT_EQ(r.end(), 1);
}

TEST(MapWrite, RefusedFilesSendNothingToTheCassette) {
    struct Case {
        const char* what;
        std::function<std::string(const TempDir&)> prepare;  // makes the file, gives its path
        std::string refusal;                                 // `$` stands for the path
    };
    const Case cases[] = {
        {"missing", [](const TempDir& d) { return d.path("none.map"); }, "err:Load rom file error"},
        {"empty",
         [](const TempDir& d) {
             write_file(d.path("empty.map"), {});
             return d.path("empty.map");
         },
         "err:Load rom file error"},
        // Fewer than 512 bytes would leave stale buffer bytes in both areas.
        {"short",
         [](const TempDir& d) {
             write_file(d.path("short.map"), byte_pattern(300, 2));
             return d.path("short.map");
         },
         "err:Map file must be 512 bytes: $"},
        // The 8-bit path does not fit the 8192-byte buffer.
        {"long path", [](const TempDir& d) { return d.path(std::string(8200, 'm')); }, "err:Path too long: $"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MapWriteBench b;
        set_map_areas(b.cassette, byte_pattern(512, 7));
        const std::string path = c.prepare(b.dir);

        RunResult r = b.flash(path);

        std::string refusal = c.refusal;
        if (refusal.find('$') != std::string::npos) refusal.replace(refusal.find('$'), 1, path);
        EXPECT_EQ(lines_between(r, MAP_START, ROM_START), (std::vector<std::string> {refusal, "err:Write Map error."}));
        // The ROM image is still written; the job as a whole fails.
        EXPECT_EQ(lines_after(r, "msg:Check flash,please wait..."),
                  (std::vector<std::string> {"ok:Check flash success.", "ok:Flash rom success.",
                                             "err:There is an error in the flash process."}));
        EXPECT_EQ(r.end(), 0);
        // Only the menu start-up and the ROM flashing identified the chips,
        // and nothing reached the map areas.
        EXPECT_EQ(byte_writes(b.attached.reader, 0xC0AAAA, 0x90), 2);
        EXPECT_EQ(byte_writes(b.attached.reader, 0xC00000, 0x38), 0);
        EXPECT_TRUE(frames_of_word(b.attached.reader, 0x0614).empty());
        EXPECT_EQ(b.cassette.map_erases[0] + b.cassette.map_erases[1], 0);
        EXPECT_EQ(map_areas(b.cassette), byte_pattern(512, 7));
    }
}

TEST(MapWrite, UnlockIsTriedThreeTimes100msApart) {
    struct Case {
        const char* what;
        int refusals;         // unlock commands the port ignores
        std::string outcome;  // the unlock step's last line
        int waited;           // virtual ms from "Unlock write..." to it
        int port_commands;    // unlock commands sent in the whole job
    };
    const Case cases[] = {
        // One wait, then the map write's second try unlocks for the whole job.
        {"second try", 1, "ok:Unlock write success", 101, 2},
        // Two waits and no third; the ROM flashing tries three times again.
        {"never", SimCassette::NEVER, "err:Unlock write error", 202, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MapWriteBench b;
        write_file(b.map_path, byte_pattern(512, 4));
        b.cassette.unlock_refusals = c.refusals;
        RunResult r = b.flash();
        auto lines = lines_between(r, MAP_START, ROM_START);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[1], "msg:Unlock write...");
        EXPECT_EQ(lines[2], c.outcome);
        EXPECT_EQ(time_between(r, "msg:Unlock write...", c.outcome), c.waited);
        EXPECT_EQ(b.cassette.port_commands, c.port_commands);
    }
}

TEST(MapWrite, NeverUnlockedWritesNothing) {
    MapWriteBench b;
    write_file(b.map_path, byte_pattern(512, 4));
    b.cassette.unlock_refusals = SimCassette::NEVER;
    RunResult r = b.flash();
    EXPECT_EQ(lines_after(r, MENU_DONE),
              (std::vector<std::string> {MAP_START, b.load_line(), "msg:Unlock write...", "err:Unlock write error",
                                         "err:Write Map error.", ROM_START, b.rom_load_line(), "msg:Unlock write...",
                                         "err:Unlock write error", "err:Flash rom error.",
                                         "err:There is an error in the flash process."}));
    EXPECT_EQ(r.end(), 0);
    EXPECT_EQ(byte_writes(b.attached.reader, 0xC0AAAA, 0x90), 1);  // the menu start-up's only
    EXPECT_EQ(b.cassette.map_erases[0] + b.cassette.map_erases[1] + b.cassette.chip_erases[0], 0);
}

TEST(MapWrite, UnsupportedChipIdsAreRefused) {
    struct Case {
        const char* what;
        uint16_t ids[2];
        std::string refusal;
        int id_reads_of_second_chip;  // the menu start-up's included
    };
    const Case cases[] = {
        // The first chip fails: its ID is shown and the second is never asked.
        {"first", {0x00C2, 0xC2F3}, "err:Flash id not support:c2", 1},
        {"second", {0xC2F3, 0xFFFF}, "err:Flash id not support:ffff", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MapWriteBench b;
        write_file(b.map_path, byte_pattern(512, 4));
        b.cassette.chip_id[0] = c.ids[0];
        b.cassette.chip_id[1] = c.ids[1];
        RunResult r = b.flash();
        // The map write and the ROM flashing both refuse the chips.
        const std::vector<std::string> identify = {"msg:Unlock write...", "ok:Unlock write success",
                                                   "msg:Check flash id...", c.refusal};
        std::vector<std::string> expected = joined({MAP_START, b.load_line()}, identify);
        expected = joined(expected, {"err:Write Map error.", ROM_START, b.rom_load_line()});
        expected = joined(expected, identify);
        expected = joined(expected, {"err:Flash rom error.", "err:There is an error in the flash process."});
        EXPECT_EQ(lines_after(r, MENU_DONE), expected);
        EXPECT_EQ(r.end(), 0);
        EXPECT_EQ(byte_writes(b.attached.reader, 0xE0AAAA, 0x90), c.id_reads_of_second_chip);
        EXPECT_EQ(b.cassette.map_erases[0] + b.cassette.chip_erases[0], 0);
    }
}

TEST(MapWrite, ReadBackDifferenceGivesItsDirection) {
    struct Case {
        const char* what;
        uint8_t file_byte;  // every byte of the map file
        std::function<void(SimReader&)> fault;
        std::string check_line;
    };
    const Case cases[] = {
        // The block writes arrive garbled and are dropped: the areas stay
        // erased, 0xFF over 0x00.
        {"larger", 0x00, [](SimReader& r) { r.garble_frames_of_word = 0x0614; }, "err:Check error: 1."},
        // A worn bit of the second area stays 0 through the erase: 0xEF under 0xFF.
        {"smaller", 0xFF, [](SimReader& r) { r.cassette.add_map_worn_bits(1, 17, 0x10); }, "err:Check error: -1."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MapWriteBench b;
        write_file(b.map_path, std::vector<uint8_t>(512, c.file_byte));
        c.fault(b.attached.reader);
        RunResult r = b.flash();
        EXPECT_EQ(lines_between(r, MAP_START, ROM_START),
                  joined(b.checked_lines(), {c.check_line, "msg:Check finished.", "err:Write Map error."}));
        // The error line comes before the last progress step of the map write.
        std::vector<std::string> texts = r.texts();
        auto at = std::find(texts.begin(), texts.end(), c.check_line);
        ASSERT_LE(at + 3, texts.end());
        EXPECT_EQ(*(at + 1), "progress:2/2");
        EXPECT_EQ(*(at + 2), "msg:Check finished.");
        EXPECT_EQ(r.end(), 0);
    }
}
