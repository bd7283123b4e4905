// "Read SRAM" and "Write SRAM" against the simulated cassette: the SRAM and the
// files byte for byte, the traffic after the menu start-up, the lines and the
// progress.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "link/reader_link.h"
#include "support/sim_fixture.h"

namespace {

constexpr uint32_t SRAM_BYTES = 0x8000;

// The cartridge address of each 2 KB piece of the image, in image order.
const uint32_t kPieceAddresses[16] = {
    0x306000, 0x306800, 0x307000, 0x307800, 0x316000, 0x316800, 0x317000, 0x317800,
    0x326000, 0x326800, 0x327000, 0x327800, 0x336000, 0x336800, 0x337000, 0x337800,
};

std::string hex(uint32_t v) {
    char text[16];
    snprintf(text, sizeof text, "%x", v);
    return text;
}

uint32_t get32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// One exchange as text: "cmd 0a0f 306000+498 ..." (address and length of each
// long-address frame) or "reply 0+2048" (offset and length asked for).
std::string describe(const SimReader::Exchange& e) {
    if (e.kind == SimReader::Exchange::ReplyRead)
        return "reply " + hex(e.offset) + "+" + std::to_string(e.length);
    char word[8];
    snprintf(word, sizeof word, "%04x", e.frame_count() ? e.word() : 0);
    std::string text = std::string("cmd ") + word;
    for (size_t i = 0; i < e.frame_count(); ++i) {
        const uint8_t* f = e.frame(i);
        if (e.word(i) == CMD_BUS_READ_LONG || e.word(i) == CMD_BUS_WRITE_LONG)
            text += " " + hex(get32(f + 4)) + "+" + std::to_string(get32(f + 8));
    }
    return text;
}

// What a run of "Init" sends and logs on a fresh reader: the prefix of every
// SRAM job's run.
struct MenuStartUp {
    std::vector<std::string> lines;
    size_t exchanges;
    uint64_t frames;
};

const MenuStartUp& menu_start_up() {
    static const MenuStartUp menu = [] {
        AttachedReader attached;
        VirtualTime time;
        RunResult r = run_job(JOB_INFO, {}, {}, &time.clock);
        return MenuStartUp {r.lines(), attached.reader.trace.size(), attached.reader.counters.frames};
    }();
    return menu;
}

// The exchanges of a run after its menu start-up.
std::vector<std::string> job_traffic(const SimReader& reader) {
    std::vector<std::string> out;
    for (size_t i = menu_start_up().exchanges; i < reader.trace.size(); ++i) out.push_back(describe(reader.trace[i]));
    return out;
}

// The lines of a run after its menu start-up.
std::vector<std::string> job_lines(const RunResult& r) {
    std::vector<std::string> lines = r.lines();
    const std::vector<std::string>& menu = menu_start_up().lines;
    EXPECT_TRUE(lines.size() >= menu.size() && std::equal(menu.begin(), menu.end(), lines.begin()))
        << "the run starts with the menu start-up";
    return std::vector<std::string>(lines.begin() + static_cast<long>(std::min(menu.size(), lines.size())), lines.end());
}

// Distinct-looking bytes, different for each seed.
std::vector<uint8_t> pattern(size_t size, unsigned seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t k = 0; k < size; ++k) bytes[k] = static_cast<uint8_t>(k * 7 + k / 251 + seed * 31 + 1);
    return bytes;
}

// The read traffic of the whole image: one long read and one reply per piece.
std::vector<std::string> read_traffic() {
    std::vector<std::string> out;
    for (uint32_t a : kPieceAddresses) {
        out.push_back("cmd 090f " + hex(a) + "+2048");
        out.push_back("reply 0+2048");
    }
    return out;
}

// One write of a piece, in frames of at most 498 bytes.
std::string write_piece(uint32_t address, uint32_t length) {
    std::string text = "cmd 0a0f";
    for (uint32_t done = 0; done < length; done += std::min<uint32_t>(498, length - done))
        text += " " + hex(address + done) + "+" + std::to_string(std::min<uint32_t>(498, length - done));
    return text;
}

std::vector<std::string> full_pieces_written(size_t count) {
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) out.push_back(write_piece(kPieceAddresses[i], 2048));
    return out;
}

std::vector<std::string> progress_of(uint32_t total) {
    std::vector<std::string> out {"0/1"};
    for (uint32_t done = 2048; done <= total; done += 2048)
        out.push_back(std::to_string(done) + "/" + std::to_string(total));
    return out;
}

// Learns the menu start-up before the test's own reader is attached: the
// learning run attaches a reader of its own at the same drive.
struct MenuKnown {
    MenuKnown() { menu_start_up(); }
};

class SramJob : public ::testing::Test, private MenuKnown {
protected:
    AttachedReader attached;
    VirtualTime time;
    TempDir dir;
};

TEST_F(SramJob, ReadSramReadsSixteenPiecesAndSavesTheImage) {
    attached.reader.cassette.sram = pattern(SRAM_BYTES, 1);
    // A longer file already there is replaced by exactly the image.
    write_file(dir.path("game.srm"), pattern(40000, 9));

    RunResult r = run_job(JOB_READ_SRAM, dir.qpath("game.srm"), {}, &time.clock);

    const std::vector<uint8_t> image = pattern(SRAM_BYTES, 1);
    EXPECT_EQ(job_lines(r), (std::vector<std::string> {
                                "msg:Dump sram to: " + dir.path("game.srm"),
                                "msg:Save file success." + dir.path("game.srm"),
                                "msg:File CRC: 0x" + hex(crc32_of(image.data(), SRAM_BYTES)),
                            }));
    EXPECT_EQ(r.progress(), progress_of(SRAM_BYTES));
    EXPECT_EQ(job_traffic(attached.reader), read_traffic());
    EXPECT_EQ(read_file(dir.path("game.srm")), image);
    EXPECT_EQ(attached.reader.cassette.sram, image);
    EXPECT_EQ(r.end(), 1);
}

TEST_F(SramJob, ReadSramCrcLineHasNoLeadingZeros) {
    // Vary the first bytes until the image's CRC-32 starts with a zero hex digit.
    std::vector<uint8_t> image = pattern(SRAM_BYTES, 2);
    for (uint32_t v = 0; crc32_of(image.data(), SRAM_BYTES) >= 0x10000000; ++v) {
        ASSERT_LT(v, 0x1000000u);
        image[0] = static_cast<uint8_t>(v);
        image[1] = static_cast<uint8_t>(v >> 8);
        image[2] = static_cast<uint8_t>(v >> 16);
    }
    const std::string digits = hex(crc32_of(image.data(), SRAM_BYTES));
    ASSERT_LT(digits.size(), 8u);

    attached.reader.cassette.sram = image;
    RunResult r = run_job(JOB_READ_SRAM, dir.qpath("low.srm"), {}, &time.clock);

    EXPECT_EQ(job_lines(r).back(), "msg:File CRC: 0x" + digits);
    EXPECT_EQ(read_file(dir.path("low.srm")), image);
    EXPECT_EQ(r.end(), 1);
}

TEST_F(SramJob, ReadSramFailedSaveIsAFailure) {
    const std::string path = dir.path("missing-folder/game.srm");

    RunResult r = run_job(JOB_READ_SRAM, QString::fromStdString(path), {}, &time.clock);

    EXPECT_EQ(job_lines(r), (std::vector<std::string> {
                                "msg:Dump sram to: " + path,
                                "err:Save sram file error: " + path,
                            }));
    EXPECT_FALSE(file_exists(path));
    EXPECT_EQ(r.end(), 0);
}

TEST_F(SramJob, ReadSramVanishingReaderLeavesTheExistingFileUntouched) {
    const std::vector<uint8_t> existing = pattern(SRAM_BYTES, 3);
    write_file(dir.path("game.srm"), existing);
    attached.reader.cassette.sram = pattern(SRAM_BYTES, 4);
    // Gone after the third piece's frame.
    attached.reader.vanish_after_frames = static_cast<int>(menu_start_up().frames) + 3;

    RunResult r = run_job(JOB_READ_SRAM, dir.qpath("game.srm"), {}, &time.clock);

    EXPECT_EQ(job_lines(r), (std::vector<std::string> {
                                "msg:Dump sram to: " + dir.path("game.srm"),
                                "err:The reader stopped answering.",
                            }));
    EXPECT_EQ(read_file(dir.path("game.srm")), existing);
    EXPECT_EQ(r.end(), 0);
}

TEST_F(SramJob, ReadSramRefusesAPathTooLongForItsBuffer) {
    const std::string path = "/tmp/" + std::string(8187, 'a');  // 8192 bytes with the terminator

    RunResult r = run_job(JOB_READ_SRAM, QString::fromStdString(path), {}, &time.clock);

    EXPECT_EQ(job_lines(r), (std::vector<std::string> {
                                "msg:Dump sram to: " + path,
                                "err:Path too long: " + path,
                            }));
    EXPECT_EQ(job_traffic(attached.reader), std::vector<std::string> {});
    EXPECT_EQ(r.end(), 0);
}

struct WriteCase {
    const char* what;                   // what the case shows
    int file_size;                      // bytes in the file; -1 for no file
    std::vector<std::string> lines;     // lines after "Write sram from: "
    std::vector<std::string> traffic;   // exchanges after the menu start-up
    std::vector<std::string> progress;  // every progress signal of the run
    int end;                            // the end signal
};

TEST(SramJobs, WriteSramWritesTheFileFromTheFirstByte) {
    menu_start_up();  // learnt before any reader of this test is attached
    const std::vector<WriteCase> cases = {
        // A full image: 16 pieces of five frames.
        {"32 KB", 32768, {"msg:Load sram 32768 bytes.", "msg:Write sram success."},
         full_pieces_written(16), progress_of(32768), 1},
        // Four pieces, all in bank 0x30; banks 0x31 to 0x33 keep their bytes.
        {"8 KB", 8192, {"msg:Load sram 8192 bytes.", "msg:Write sram success."},
         {write_piece(0x306000, 2048), write_piece(0x306800, 2048), write_piece(0x307000, 2048),
          write_piece(0x307800, 2048)},
         {"0/1", "2048/8192", "4096/8192", "6144/8192", "8192/8192"}, 1},
        // One short piece in one write; image byte 1000 on keeps its bytes.
        {"1000 bytes", 1000, {"msg:Load sram 1000 bytes.", "msg:Write sram success."},
         {"cmd 0a0f 306000+498 3061f2+498 3063e4+4"}, {"0/1", "1000/1000"}, 1},
        // Only the first 32 KB of a longer file is loaded and written.
        {"40 KB", 40960, {"msg:Load sram 32768 bytes.", "msg:Write sram success."},
         full_pieces_written(16), progress_of(32768), 1},
        // Nothing to load: nothing reaches the reader.
        {"empty file", 0, {"err:Load sram file error"}, {}, {}, 0},
        {"missing file", -1, {"err:Load sram file error"}, {}, {}, 0},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.what);
        AttachedReader attached;
        VirtualTime time;
        TempDir dir;
        const std::vector<uint8_t> before = pattern(SRAM_BYTES, 5);
        attached.reader.cassette.sram = before;
        const std::vector<uint8_t> file = pattern(static_cast<size_t>(std::max(c.file_size, 0)), 6);
        if (c.file_size >= 0) write_file(dir.path("in.srm"), file);

        RunResult r = run_job(JOB_WRITE_SRAM, dir.qpath("in.srm"), {}, &time.clock);

        std::vector<std::string> lines {"msg:Write sram from: " + dir.path("in.srm")};
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(job_lines(r), lines);
        EXPECT_EQ(job_traffic(attached.reader), c.traffic);
        EXPECT_EQ(r.progress(), c.progress);
        std::vector<uint8_t> expected = before;
        std::copy_n(file.begin(), std::min<size_t>(file.size(), SRAM_BYTES), expected.begin());
        EXPECT_EQ(attached.reader.cassette.sram, expected);
        EXPECT_EQ(r.end(), c.end);
    }
}

TEST_F(SramJob, WriteSramPathLimitIsTheBufferOf8192Bytes) {
    const std::vector<uint8_t> before = pattern(SRAM_BYTES, 7);
    attached.reader.cassette.sram = before;
    // 8191 bytes and the terminator fit: the path is tried (and names no file).
    const std::string fits = "/tmp/" + std::string(8186, 'b');
    RunResult r = run_job(JOB_WRITE_SRAM, QString::fromStdString(fits), {}, &time.clock);
    EXPECT_EQ(job_lines(r), (std::vector<std::string> {"msg:Write sram from: " + fits, "err:Load sram file error"}));
    EXPECT_EQ(r.end(), 0);

    // One byte more is refused before anything is opened or sent.
    const std::string too_long = fits + "b";
    r = run_job(JOB_WRITE_SRAM, QString::fromStdString(too_long), {}, &time.clock);
    EXPECT_EQ(job_lines(r), (std::vector<std::string> {"msg:Write sram from: " + too_long,
                                                       "err:Path too long: " + too_long}));
    EXPECT_EQ(r.end(), 0);
    EXPECT_EQ(attached.reader.cassette.sram, before);
}

TEST_F(SramJob, WriteSramVanishingReaderIsAFailure) {
    write_file(dir.path("in.srm"), pattern(SRAM_BYTES, 8));
    // Gone in the middle of the second piece's frames.
    attached.reader.vanish_after_frames = static_cast<int>(menu_start_up().frames) + 7;

    RunResult r = run_job(JOB_WRITE_SRAM, dir.qpath("in.srm"), {}, &time.clock);

    EXPECT_EQ(job_lines(r), (std::vector<std::string> {
                                "msg:Write sram from: " + dir.path("in.srm"),
                                "msg:Load sram 32768 bytes.",
                                "err:The reader stopped answering.",
                            }));
    EXPECT_FALSE(r.has("msg:Write sram success."));
    EXPECT_EQ(r.end(), 0);
}

TEST_F(SramJob, RoundTripReadAfterWriteGivesTheFileBack) {
    const std::vector<uint8_t> file = pattern(SRAM_BYTES, 10);
    write_file(dir.path("in.srm"), file);

    EXPECT_EQ(run_job(JOB_WRITE_SRAM, dir.qpath("in.srm"), {}, &time.clock).end(), 1);
    EXPECT_EQ(run_job(JOB_READ_SRAM, dir.qpath("out.srm"), {}, &time.clock).end(), 1);

    EXPECT_EQ(attached.reader.cassette.sram, file);
    EXPECT_EQ(read_file(dir.path("out.srm")), file);
}

}  // namespace
