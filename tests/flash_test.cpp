#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "support/job_traffic.h"
#include "support/sim_fixture.h"

namespace {

const std::string ROM_START = "msg:Flash rom file.";
constexpr uint8_t FORMER = 0x5A;  // what the cassette held before the job
constexpr uint32_t MB = 0x100000;
constexpr uint32_t BLOCK = 0x80000;
constexpr uint32_t PIECE = 0x10000;

// A reader holding former contents, a virtual clock, a good map file and the
// ROM image to flash.
struct FlashBench {
    AttachedReader attached;
    VirtualTime time;
    TempDir dir;
    SimReader& reader = attached.reader;
    SimCassette& cassette = attached.reader.cassette;
    const std::string rom_path = dir.path("game.sfc");
    const std::string map_path = dir.path("game.map");

    FlashBench() {
        std::fill(cassette.flash.begin(), cassette.flash.end(), FORMER);
        write_file(map_path, byte_pattern(512, 5));
    }
    RunResult flash(const std::vector<uint8_t>& rom) {
        write_file(rom_path, rom);
        return flash_file(rom_path);
    }
    RunResult flash_file(const std::string& rom) {
        return run_job(JOB_FLASH, QString::fromStdString(rom), QString::fromStdString(map_path), &time.clock);
    }
    std::string load_line(uint32_t n) const {
        return "ok:Load rom (" + rom_path + ") " + std::to_string(n) + " bytes.";
    }
};

std::vector<std::string> rom_success_lines(const std::string& load_line) {
    return {load_line,
            "msg:Unlock write...",
            "ok:Unlock write success",
            "msg:Check flash id...",
            "ok:Flash id supported.",
            "msg:Erase chip,please wait...",
            "ok:Erase chip success.",
            "msg:Flash rom,please wait...",
            "msg:Flash finished.",
            "msg:Check flash,please wait...",
            "ok:Check flash success.",
            "ok:Flash rom success.",
            "ok:Flash success."};
}

// The progress of programming or verifying an image of `size` bytes.
std::vector<std::string> piece_progress(uint32_t size) {
    std::vector<std::string> out {"0/1"};
    for (uint32_t o = PIECE; o <= size; o += PIECE) out.push_back(std::to_string(o) + "/" + std::to_string(size));
    return out;
}

std::vector<uint8_t> filled(std::vector<uint8_t> bytes, uint32_t from, uint32_t to, uint8_t value) {
    std::fill(bytes.begin() + from, bytes.begin() + to, value);
    return bytes;
}

}  // namespace

// Each image: what the file holds, how much of it is loaded, how much of the
// image is programmed; then the cassette, the log, the progress and the
// program and read-back traffic that follow from it.
TEST(Flash, ImagesAreTrimmedProgrammedAndVerified) {
    struct Case {
        const char* what;
        std::function<std::vector<uint8_t>()> file;
        uint32_t loaded;      // the count in the load line
        uint32_t image_size;  // bytes programmed and compared
    };
    const std::vector<uint8_t> full = byte_pattern(4 * MB, 8);
    const Case cases[] = {
        // Data up to the last byte: both chips, all 64 pieces.
        {"4 MB", [&] { return full; }, 4 * MB, 4 * MB},
        // Only the first 4 MB of a longer file are read.
        {"over 4 MB", [] { return byte_pattern(4 * MB + 3000, 8); }, 4 * MB, 4 * MB},
        // Filled up with 0xFF: one block, eight pieces in banks 0xC0 to 0xC7.
        {"few bytes", [] { return std::vector<uint8_t> {1, 2, 3, 4, 5}; }, 5, BLOCK},
        // Blank 0x00 blocks at the end are dropped: the second chip is untouched.
        {"upper 2 MB of 0x00", [&] { return filled(full, 2 * MB, 4 * MB, 0x00); }, 4 * MB, 2 * MB},
        // One block into the second chip: it is erased and its first bank programmed.
        {"0x280000", [] { return byte_pattern(0x280000, 8); }, 0x280000, 0x280000},
        // A blank block below one with data stays in the image and is programmed.
        {"blank block below data",
         [&] { return filled(filled(full, 0x200000, 0x280000, 0x00), 0x300000, 4 * MB, 0xFF); }, 4 * MB, 0x300000},
        // Half 0x00 and half 0xFF is not blank.
        {"half 0x00 half 0xFF", [&] { return filled(filled(full, 0x380000, 0x3C0000, 0x00), 0x3C0000, 4 * MB, 0xFF); },
         4 * MB, 4 * MB},
        // A file ending inside a block of 0xFF bytes: the filled block is dropped.
        {"ends in 0xFF", [] { return filled(byte_pattern(0x301000, 8), 0x300000, 0x301000, 0xFF); }, 0x301000,
         0x300000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FlashBench b;
        const std::vector<uint8_t> file = c.file();
        RunResult r = b.flash(file);

        EXPECT_EQ(lines_after(r, ROM_START), rom_success_lines(b.load_line(c.loaded)));
        EXPECT_EQ(r.end(), 1);

        // The image where it was programmed, erased flash after it on the
        // erased chips, and the former contents of an untouched second chip.
        const bool second_chip = c.image_size > 2 * MB;
        std::vector<uint8_t> expected(4 * MB, FORMER);
        std::fill(expected.begin(), expected.begin() + (second_chip ? 4 * MB : 2 * MB), 0xFF);
        const size_t from_file = std::min<size_t>(file.size(), c.image_size);
        std::copy(file.begin(), file.begin() + from_file, expected.begin());
        EXPECT_TRUE(b.cassette.flash == expected);
        EXPECT_EQ(b.cassette.chip_erases[0], 1);
        EXPECT_EQ(b.cassette.chip_erases[1], second_chip ? 1 : 0);

        // After the map write's five steps: programming, then verification.
        std::vector<std::string> progress = r.progress();
        std::vector<std::string> expected_progress = piece_progress(c.image_size);
        const std::vector<std::string> verify_progress = expected_progress;
        expected_progress.insert(expected_progress.end(), verify_progress.begin(), verify_progress.end());
        ASSERT_GE(progress.size(), 5u);
        EXPECT_EQ(std::vector<std::string>(progress.begin() + 5, progress.end()), expected_progress);

        // One write of 171 frames per 64 KB piece, piece k to data bank 0xC0 + k
        // at offset 0, through chip bank 0xC0 or, from 2 MB on, 0xE0.
        std::vector<SimReader::Exchange> programs;
        std::vector<uint32_t> verify_reads;
        for (const auto& e : b.reader.trace) {
            if (e.kind == SimReader::Exchange::CommandWrite && e.word() == 0x0514) programs.push_back(e);
            if (e.kind == SimReader::Exchange::CommandWrite && e.word() == 0x0314) {
                const uint8_t* f = e.frame(0);
                EXPECT_EQ(f[8] | f[9] << 8, 8192);
                verify_reads.push_back(static_cast<uint32_t>(f[4] << 16 | f[6] | f[7] << 8));
            }
        }
        const uint32_t pieces = c.image_size / PIECE;
        ASSERT_EQ(programs.size(), pieces);
        for (uint32_t k = 0; k < pieces; ++k) {
            const uint8_t* f = programs[k].frame(0);
            EXPECT_EQ(programs[k].frame_count(), 171u);
            EXPECT_EQ(f[3], k < 32 ? 0xC0 : 0xE0) << "piece " << k;
            EXPECT_EQ(f[4], 0xC0 + k) << "piece " << k;
            EXPECT_EQ(f[6] | f[7] << 8, 0) << "piece " << k;
        }
        // Eight reads of 8 KB per piece, in order from 0xC00000.
        ASSERT_EQ(verify_reads.size(), pieces * 8);
        for (uint32_t j = 0; j < pieces * 8; ++j) EXPECT_EQ(verify_reads[j], 0xC00000 + j * 0x2000);
    }
}

TEST(Flash, RefusedFilesSendNothing) {
    struct Case {
        const char* what;
        std::function<std::string(FlashBench&)> path;  // makes the file, gives its path
        std::string refusal;                            // `$` stands for the path
    };
    const Case cases[] = {
        {"empty",
         [](FlashBench& b) {
             write_file(b.rom_path, {});
             return b.rom_path;
         },
         "err:Load rom file error"},
        {"missing", [](FlashBench& b) { return b.dir.path("none.sfc"); }, "err:Load rom file error"},
        // The 8-bit path does not fit the 8192-byte buffer.
        {"long path", [](FlashBench& b) { return b.dir.path(std::string(8200, 'r')); }, "err:Path too long: $"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FlashBench b;
        const std::string path = c.path(b);
        RunResult r = b.flash_file(path);
        std::string refusal = c.refusal;
        if (refusal.find('$') != std::string::npos) refusal.replace(refusal.find('$'), 1, path);
        EXPECT_EQ(lines_after(r, ROM_START), (std::vector<std::string> {refusal, "err:Flash rom error.",
                                                                        "err:There is an error in the flash process."}));
        EXPECT_EQ(r.end(), 0);
        // The map write's closing reset is the last thing the reader received.
        EXPECT_TRUE(last_frame_writes(b.reader, 0xE0AAAA, 0xF0));
        EXPECT_EQ(b.cassette.chip_erases[0], 0);
        EXPECT_TRUE(b.cassette.flash == std::vector<uint8_t>(4 * MB, FORMER));
    }
}

TEST(Flash, StuckBitsFailTheirPiecesOnly) {
    FlashBench b;
    const std::vector<uint8_t> file = byte_pattern(4 * MB, 8);
    // Bits that programming cannot clear: two in the piece at 0x10000, one in
    // the piece at 0x200000.
    for (uint32_t at : {0x10005u, 0x1FFFFu, 0x200010u}) b.cassette.add_stuck_bits(at, static_cast<uint8_t>(~file[at]));
    RunResult r = b.flash(file);
    EXPECT_EQ(lines_after(r, "msg:Check flash,please wait..."),
              (std::vector<std::string> {"err:Check error: 65536.", "err:Check error: 2097152.", "msg:Check finished.",
                                         "err:Flash rom error.", "err:There is an error in the flash process."}));
    // Every piece is still compared.
    EXPECT_EQ(r.progress().back(), "4194304/4194304");
    EXPECT_EQ(r.end(), 0);
}

TEST(Flash, FullLogOfASuccessfulJob) {
    FlashBench b;
    RunResult r = b.flash(byte_pattern(1000, 2));
    const std::string map_load = "ok:Load map (" + b.map_path + ") 512 bytes.";
    std::vector<std::string> expected {"msg:Device: GEN_KVX38_FW313",
                                       "msg: Initial menu, please wait...",
                                       "ok:Flash0 id:c2f3",
                                       "ok:Flash1 id:c2f3",
                                       "ok:Initial menu success.",
                                       "msg:Write Map file.",
                                       map_load,
                                       "msg:Unlock write...",
                                       "ok:Unlock write success",
                                       "msg:Check flash id...",
                                       "ok:Flash id supported.",
                                       "msg:Erase map,please wait...",
                                       "ok:Erase chip success.",
                                       "msg:Flash map,please wait...",
                                       "msg:Flash finished.",
                                       "msg:Check map,please wait...",
                                       "ok:Check map success.",
                                       "ok:Write Map success.",
                                       ROM_START};
    for (const std::string& line : rom_success_lines(b.load_line(1000))) expected.push_back(line);
    EXPECT_EQ(r.lines(), expected);
    EXPECT_EQ(r.end(), 1);
    // The map areas hold the map file, and no map byte reached the ROM.
    EXPECT_TRUE(std::equal(b.cassette.map[0], b.cassette.map[0] + 256, read_file(b.map_path).begin()));
    EXPECT_TRUE(std::equal(b.cassette.map[1], b.cassette.map[1] + 256, read_file(b.map_path).begin() + 256));
    EXPECT_TRUE(std::equal(b.cassette.flash.begin(), b.cassette.flash.begin() + 1000, byte_pattern(1000, 2).begin()));
}

TEST(Flash, MapWriteFailingWithTheRomSucceeding) {
    FlashBench b;
    b.cassette.add_map_worn_bits(0, 0, 0xFF);
    RunResult r = b.flash(byte_pattern(1000, 2));
    EXPECT_TRUE(r.has("err:Write Map error."));
    EXPECT_EQ(lines_after(r, "msg:Check flash,please wait..."),
              (std::vector<std::string> {"ok:Check flash success.", "ok:Flash rom success.",
                                         "err:There is an error in the flash process."}));
    EXPECT_EQ(r.end(), 0);
    EXPECT_TRUE(std::equal(b.cassette.flash.begin(), b.cassette.flash.begin() + 1000, byte_pattern(1000, 2).begin()));
}

TEST(Flash, UnlockOfTheRomAtTheThirdTry) {
    FlashBench b;
    std::remove(b.map_path.c_str());  // the map write sends nothing
    b.cassette.unlock_refusals = 2;
    RunResult r = b.flash(byte_pattern(1000, 2));
    std::vector<std::string> lines = lines_after(r, ROM_START);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "msg:Unlock write...");
    EXPECT_EQ(lines[2], "ok:Unlock write success");
    EXPECT_EQ(time_between(r, "msg:Unlock write...", "ok:Unlock write success"), 202);
    EXPECT_TRUE(r.has("ok:Flash rom success."));
    EXPECT_EQ(r.end(), 0);
}

// The menu start-up's bus set-up never reached the reader: the start-up
// fails at once, and nothing of the cassette is touched.
TEST(Flash, LostBusSetUpEndsTheRunBeforeTheCassette) {
    FlashBench b;
    b.reader.fail_writes_of_word = 0x0114;
    RunResult r = b.flash(byte_pattern(1000, 2));
    EXPECT_EQ(lines_after(r, "msg: Initial menu, please wait..."),
              (std::vector<std::string> {"err:The reader stopped answering."}));
    EXPECT_EQ(b.reader.counters.frames, 0u);
    EXPECT_EQ(r.end(), 0);
}

// 6,000,001 status polls: the slowest test of the suite, some seconds.
TEST(Flash, EraseThatNeverFinishesGivesUp) {
    FlashBench b;
    b.cassette.erase_busy_polls[0] = SimCassette::NEVER;
    b.reader.trace_limit = 0;
    std::remove(b.map_path.c_str());
    RunResult r = b.flash(byte_pattern(100, 1));
    EXPECT_EQ(lines_after(r, "msg:Erase chip,please wait..."),
              (std::vector<std::string> {"err:Erase chip failed.", "err:Flash rom error.",
                                         "err:There is an error in the flash process."}));
    EXPECT_EQ(b.cassette.chip_erases[1], 0);
    EXPECT_EQ(r.end(), 0);
}
