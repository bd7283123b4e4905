// Cassette port and flash-chip sequences as the reader receives them, and the
// simulated cassette's own behaviour that the jobs' tests rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <vector>

#include "link/reader_link.h"
#include "support/sim_fixture.h"
#include "support/traffic.h"

namespace {

using Cassette = LinkOnSimReader;

// The link talking to a volume that answers each reply read from a script.
class ScriptedPort : public ::testing::Test {
protected:
    // Drive F is where the fixture's recording volume is attached. Marking here makes
    // link_failed_since_mark count only this test's failures.
    void SetUp() override {
        drive_letter = 'F';
        mark_link_failures();
    }
    std::vector<std::string> frames() const { return describe_frames(volume.trace); }
    RecordingVolume volume;
    // Declared after volume, so volume is built before the attachment that takes its address, and
    // destroyed after it.
    AttachedVolume attached {'F', &volume, DRIVE_REMOVABLE};
};

long count_of(const std::vector<std::string>& texts, const std::string& text) {
    return std::count(texts.begin(), texts.end(), text);
}

std::vector<std::string> repeated(const std::string& text, int n) { return std::vector<std::string>(n, text); }

// Concatenates the parts in order; the tests build expected traces from pieces with it.
std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The five byte writes that read_map_area sends to offset 0 of a chip's first bank before reading
// its map area. The same values sent at offset 0 of another bank are not map mode.
const std::vector<std::string> kMapModeC0 = {"write C00000=38", "write C00000=D0", "write C00000=71",
                                             "write C00000=72", "write C00000=75"};
const std::vector<std::string> kMapModeE0 = {"write E00000=38", "write E00000=D0", "write E00000=71",
                                             "write E00000=72", "write E00000=75"};

}  // namespace

// ---- Flash-chip sequences ----

TEST_F(Cassette, ResetIsThreeWriteFrames) {
    // Three single-frame writes in the chip's bank: 0xAA at 0xAAAA, 0x55 at 0x5554, then 0xF0 at
    // 0xAAAA.
    flash_reset(0xC0);
    EXPECT_EQ(reader().trace.size(), 3u) << "one command write per frame, no reply read";
    EXPECT_EQ(frames(), (std::vector<std::string> {"write C0AAAA=AA", "write C05554=55", "write C0AAAA=F0"}));
}

TEST_F(Cassette, ReadIdReadsManufacturerThenDevice) {
    struct Case {
        uint16_t chip_id;  // what the second chip answers
    };
    const Case cases[] = {{0xC2F3}, {0x01A7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chip_id);
        reader().clear_trace();
        // Only the second chip's ID is set. flash_id is cleared first so that the check shows
        // flash_read_id set it.
        cassette().chip_id[1] = c.chip_id;
        flash_id = 0;
        EXPECT_EQ(flash_read_id(0xE0), c.chip_id);
        EXPECT_EQ(flash_id, c.chip_id);
        // The ID is read as one byte at offset 0 and one at offset 2, each with its own 1 KB reply
        // read.
        EXPECT_EQ(describe(reader().trace),
                  (std::vector<std::string> {"write E0AAAA=AA", "write E05554=55", "write E0AAAA=90",
                                             "read E00000+1", "reply 0+1024", "read E00002+1", "reply 0+1024"}));
        // The chip stays in ID mode until reset, so it is reset before the next case.
        flash_reset(0xE0);
    }
}

TEST_F(Cassette, ErasesPollTheStatusOfTheirBank) {
    struct Case {
        const char* what;
        std::function<bool()> erase;
        int busy_polls;                 // busy status reads the first chip gives
        std::vector<std::string> writes;
        const char* status;             // the status frame polled
    };
    const Case cases[] = {
        {"map area through bank D0", [] { return flash_erase_map(0xD0); }, 2,
         {"write D0AAAA=AA", "write D05554=55", "write D0AAAA=77", "write D0AAAA=AA", "write D05554=55",
          "write D0AAAA=E0"},
         "status D0"},
        {"whole chip, ready at the first poll", [] { return flash_erase_chip(0xC0); }, 0,
         {"write C0AAAA=AA", "write C05554=55", "write C0AAAA=80", "write C0AAAA=AA", "write C05554=55",
          "write C0AAAA=10"},
         "status C0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reader().clear_trace();
        // Set in each case, since a locked cassette refuses erases.
        cassette().write_unlocked = true;
        cassette().erase_busy_polls[0] = c.busy_polls;
        EXPECT_TRUE(c.erase());
        // busy_polls busy answers, then one ready answer: 2 busy polls give three "status D0"
        // frames, and 0 gives one.
        EXPECT_EQ(frames(), joined({c.writes, repeated(c.status, c.busy_polls + 1)}));
    }
    // These counters add up over both cases. The D0 map erase reaches the first chip's map area,
    // and the chip erase at C0 reaches the first chip.
    EXPECT_EQ(cassette().map_erases[0], 1);
    EXPECT_EQ(cassette().chip_erases[0], 1);
}

TEST_F(Cassette, ReadMapAreaReadsBothChipsInOrder) {
    // The two areas hold different values, so each half of the buffer shows which chip it came
    // from.
    for (uint32_t i = 0; i < 256; ++i) {
        cassette().map[0][i] = static_cast<uint8_t>(i);
        cassette().map[1][i] = static_cast<uint8_t>(255 - i);
    }
    uint8_t buffer[512];
    read_map_area(buffer);
    // Each chip is switched to map mode and read for 256 bytes at FF00 of its first bank, the
    // first chip and then the second.
    EXPECT_EQ(describe(reader().trace),
              joined({kMapModeC0, {"read C0FF00+256", "reply 0+2048"}, kMapModeE0,
                      {"read E0FF00+256", "reply 0+2048"}}));
    EXPECT_TRUE(std::equal(buffer, buffer + 256, cassette().map[0]));
    EXPECT_TRUE(std::equal(buffer + 256, buffer + 512, cassette().map[1]));
}

// ---- Cassette port ----

TEST_F(Cassette, PortCommandSendsTheExtraWakeWritesOnlyAfter7D) {
    struct Case {
        uint8_t wake;  // the port's answer after 0x09
        std::vector<std::string> frames;
    };
    // The port's answer is read after 0x09, then the two writes to 0x002401 follow. Only an answer
    // of exactly 0x7D adds the writes 0x06 and 0x39 before the command byte 0x04; 0x00 and 0x7C do
    // not.
    const Case cases[] = {
        {0x7D,
         {"write 002400=09", "read 002400+1", "write 002401=28", "write 002401=84", "write 002400=06",
          "write 002400=39", "write 002400=04", "read 002400+1"}},
        {0x00,
         {"write 002400=09", "read 002400+1", "write 002401=28", "write 002401=84", "write 002400=04",
          "read 002400+1"}},
        {0x7C,
         {"write 002400=09", "read 002400+1", "write 002401=28", "write 002401=84", "write 002400=04",
          "read 002400+1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wake);
        reader().clear_trace();
        cassette().wake_answer = c.wake;
        // With the menu down, the cassette takes the command and counts it.
        cassette().menu_up = false;
        int before = cassette().menu_commands;
        // The port's final answer, 0x2A, is both returned and left in port_status.
        EXPECT_EQ(port_command(4), 0x2A);
        EXPECT_EQ(port_status, 0x2A);
        EXPECT_EQ(frames(), c.frames);
        EXPECT_EQ(cassette().menu_commands, before + 1) << "the cassette took the command";
    }
}

TEST_F(ScriptedPort, MenuReadySendsCommandFourAtMostTwice) {
    struct Case {
        const char* what;
        std::deque<uint8_t> answers;  // the port's answers, read by read
        int8_t result;
        long commands;                // port commands 4 sent
    };
    // The first answer is the port read made before any command. Each command 4 then takes two
    // answers: its wake read after 0x09 and its final read. 0x2A at the first read or after the
    // first command gives 1. Otherwise a second command is sent and its last answer alone decides:
    // 0xFF gives -1, anything else 0, even 0x2A. A first answer of 0xFF does not end the sequence
    // early.
    const Case cases[] = {
        {"menu already up", {0x2A}, 1, 0},
        {"up after the first command", {0x00, 0x00, 0x2A}, 1, 1},
        {"up only after the second command: not judged up", {0x00, 0x00, 0x00, 0x00, 0x2A}, 0, 2},
        {"second answer 0xFF: locked", {0x00, 0x00, 0x00, 0x00, 0xFF}, -1, 2},
        {"locked throughout", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, -1, 2},
        {"only the first answer 0xFF", {0x00, 0x00, 0xFF, 0x00, 0x00}, 0, 2},
        {"never answers", {0x00, 0x00, 0x00, 0x00, 0x00}, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        volume.trace.clear();
        volume.answers = c.answers;
        EXPECT_EQ(port_menu_ready(), c.result);
        EXPECT_EQ(count_of(frames(), "write 002400=04"), c.commands);
        // The link makes exactly as many reads as the script holds, neither more nor fewer.
        EXPECT_TRUE(volume.answers.empty()) << "every answer was read";
    }
}

TEST_F(ScriptedPort, UnlockSendsCommandTwoOnlyWhenStillLocked) {
    struct Case {
        const char* what;
        std::deque<uint8_t> answers;  // 0x002401 first, then the command's reads, then 0x002401
        bool unlocked;
        long commands;                // port commands 2 sent
    };
    // When 0x002401 reads 0x04, no command is sent. Otherwise command 2 takes two answers, and a
    // final read of 0x002401 decides, with 0x04 meaning unlocked.
    const Case cases[] = {
        {"already unlocked", {0x04}, true, 0},
        {"unlocked by the command", {0x00, 0x00, 0x00, 0x04}, true, 1},
        {"stays locked", {0x00, 0x00, 0x00, 0x00}, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        volume.trace.clear();
        volume.answers = c.answers;
        EXPECT_EQ(port_unlock_write(), c.unlocked);
        EXPECT_EQ(count_of(frames(), "write 002400=02"), c.commands);
        // In the first case, the single read is both the first and the last frame.
        EXPECT_EQ(frames().front(), "read 002401+1");
        EXPECT_EQ(frames().back(), "read 002401+1");
    }
}

TEST_F(Cassette, PortAnswersOfTheSimulatedCassette) {
    struct Case {
        const char* what;
        std::function<void(SimCassette&)> setup;
        int8_t ready;     // port_menu_ready
        int commands;     // port commands 4 the cassette took
    };
    // The counts are the commands the cassette took. A locked cassette gives -1 with none taken.
    // menu_up_after = 2 brings the menu up only at the second command, which the link does not
    // count as up.
    const Case cases[] = {
        {"menu up", [](SimCassette&) {}, 1, 0},
        {"menu comes up at the first command", [](SimCassette& c) { c.menu_up = false; }, 1, 1},
        {"menu comes up at the second command, too late to count",
         [](SimCassette& c) {
             c.menu_up = false;
             c.menu_up_after = 2;
         },
         0, 2},
        {"menu never comes up",
         [](SimCassette& c) {
             c.menu_up = false;
             c.menu_up_after = SimCassette::NEVER;
         },
         0, 2},
        {"locked", [](SimCassette& c) { c.locked = true; }, -1, 0},
        {"wake answer 7D", [](SimCassette& c) {
             c.menu_up = false;
             c.wake_answer = 0x7D;
         }, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh reader at G for each case, so each starts from a new cassette that its setup
        // then changes.
        AttachedReader fresh('G');
        drive_letter = 'G';
        c.setup(fresh.reader.cassette);
        EXPECT_EQ(port_menu_ready(), c.ready);
        EXPECT_EQ(fresh.reader.cassette.menu_commands, c.commands);
    }
}

TEST_F(Cassette, UnlockOfTheSimulatedCassette) {
    // The status byte reads 0 before the unlock, and unlocking sets write_unlocked on the
    // cassette.
    EXPECT_EQ(bus_read_byte(PORT_STATUS_ADDRESS), 0);
    EXPECT_TRUE(port_unlock_write());
    EXPECT_TRUE(cassette().write_unlocked);
    reader().clear_trace();
    // Once unlocked, a second call makes one read of 0x002401 and sends no command.
    EXPECT_TRUE(port_unlock_write());
    EXPECT_EQ(frames(), std::vector<std::string> {"read 002401+1"});
}

// ---- The simulated cassette ----

TEST_F(Cassette, ProgrammingOnlyClearsBits) {
    cassette().write_unlocked = true;
    const uint8_t first[2] = {0x0F, 0xFF}, second[2] = {0xF0, 0x3C};
    bus_program_block(0xC0, 0xC0, 0x1000, first, 2);
    bus_program_block(0xC0, 0xC0, 0x1000, second, 2);
    // Without an erase between them the read-back is not what was written last.
    EXPECT_EQ(bus_read_byte_fast(0xC01000), 0x00);
    EXPECT_EQ(bus_read_byte_fast(0xC01001), 0x3C);
}

TEST_F(Cassette, StuckBitStaysSet) {
    cassette().write_unlocked = true;
    // Image byte 0x200010 is bank E0 offset 0x0010, since the second chip starts at image
    // 0x200000.
    cassette().add_stuck_bits(0x200010, 0x01);
    const uint8_t zero[1] = {0x00};
    bus_program_block(0xE0, 0xE0, 0x0010, zero, 1);
    EXPECT_EQ(bus_read_byte_fast(0xE00010), 0x01);
    EXPECT_TRUE(flash_erase_chip(0xE0));
    // The erase sets every bit, the stuck one along with the rest, so the byte reads 0xFF.
    EXPECT_EQ(bus_read_byte_fast(0xE00010), 0xFF);
    bus_program_block(0xE0, 0xE0, 0x0010, zero, 1);
    EXPECT_EQ(bus_read_byte_fast(0xE00010), 0x01) << "an erase does not mend it";
}

TEST_F(Cassette, NothingChangesWhileWritingIsLocked) {
    // Everything is zeroed, so any erase that got through would show as 0xFF bytes.
    std::fill(cassette().flash.begin(), cassette().flash.end(), 0x00);
    for (auto& area : cassette().map) std::fill(std::begin(area), std::end(area), 0x00);
    const std::vector<uint8_t> flash = cassette().flash;
    const uint8_t data[256] = {};
    // A locked chip stays ready, so the erase's status poll sees ready and flash_erase_chip
    // returns true, though nothing was erased.
    EXPECT_TRUE(flash_erase_chip(0xC0)) << "a locked chip ignores the erase and stays ready";
    flash_erase_chip(0xE0);
    flash_erase_map(0xD0);
    flash_erase_map(0xE0);
    bus_program_block(0xC0, 0xC0, 0, data, 256);
    // A block write at D0FF00 while locked leaves the zeroed map areas as they are.
    bus_write_block(0xD0, 0xD0, 0xFF00, data, 256);
    EXPECT_TRUE(cassette().flash == flash);
    EXPECT_TRUE(std::all_of(std::begin(cassette().map[0]), std::end(cassette().map[0]), [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(std::begin(cassette().map[1]), std::end(cassette().map[1]), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(cassette().chip_erases[0] + cassette().chip_erases[1], 0);
    EXPECT_EQ(cassette().map_erases[0] + cassette().map_erases[1], 0);
}

TEST_F(Cassette, EachEraseTouchesOnlyItsOwnArea) {
    struct Case {
        const char* what;
        std::function<bool()> erase;
        bool chip0_erased, chip1_erased, map0_erased, map1_erased;
    };
    const Case cases[] = {
        {"first chip", [] { return flash_erase_chip(0xC0); }, true, false, false, false},
        {"second chip", [] { return flash_erase_chip(0xE0); }, false, true, false, false},
        {"first map area", [] { return flash_erase_map(0xD0); }, false, false, true, false},
        {"second map area", [] { return flash_erase_map(0xE0); }, false, false, false, true},
    };
    auto all = [](const uint8_t* begin, const uint8_t* end, uint8_t value) {
        return std::all_of(begin, end, [value](uint8_t b) { return b == value; });
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AttachedReader fresh('G');
        drive_letter = 'G';
        SimCassette& cart = fresh.reader.cassette;
        cart.write_unlocked = true;
        // All areas are zeroed, so an erase shows as 0xFF exactly where it reached.
        std::fill(cart.flash.begin(), cart.flash.end(), 0x00);
        for (auto& area : cart.map) std::fill(std::begin(area), std::end(area), 0x00);
        EXPECT_TRUE(c.erase());
        const uint8_t* f = cart.flash.data();
        // CHIP_SIZE splits the image: the first chip lies below it, the second from it up to
        // FLASH_SIZE.
        EXPECT_TRUE(all(f, f + SimCassette::CHIP_SIZE, c.chip0_erased ? 0xFF : 0x00));
        EXPECT_TRUE(all(f + SimCassette::CHIP_SIZE, f + SimCassette::FLASH_SIZE, c.chip1_erased ? 0xFF : 0x00));
        EXPECT_TRUE(all(cart.map[0], cart.map[0] + 256, c.map0_erased ? 0xFF : 0x00));
        EXPECT_TRUE(all(cart.map[1], cart.map[1] + 256, c.map1_erased ? 0xFF : 0x00));
    }
}

// Traffic that the real chips do not take. A client that sent it would pass
// against a lenient model and fail on a cassette, so the model refuses it.
TEST_F(Cassette, ChipsRefuseWhatTheRealPartsWouldNot) {
    static const uint8_t zeros[256] = {};
    auto writes = [](std::initializer_list<std::pair<uint32_t, uint8_t>> list) {
        for (const auto& [address, value] : list) bus_write_byte(address, value);
    };
    // The five map-mode bytes at any chosen address, without the reads that read_map_area adds.
    auto map_mode_at = [](uint32_t address) {
        for (uint8_t value : {0x38, 0xD0, 0x71, 0x72, 0x75}) bus_write_byte(address, value);
    };
    constexpr uint8_t READY = SimCassette::STATUS_READY;
    constexpr uint8_t REFUSED = SimCassette::STATUS_READY | SimCassette::STATUS_ERASE_REFUSED;
    struct Case {
        const char* what;            // what the chips refuse
        bool unlocked;               // writing unlocked before the traffic
        std::function<void()> send;  // the traffic
        uint32_t probe;              // an address read afterwards
        uint8_t probe_value;         // what it reads there (0x3C the untouched array)
        uint8_t status;              // the first chip's status afterwards
        bool zeroes_ff00 = false;    // the traffic programs image bytes 0xFF00-0xFFFF to 0
    };
    const Case cases[] = {
        {"map mode at offset 0 of the first chip's bank D0 is not map mode", true,
         [&] { map_mode_at(0xD00000); }, 0xC0FF00, 0x3C, READY},
        {"map mode at offset 0 of the first chip's bank C1 is not map mode", true,
         [&] { map_mode_at(0xC10000); }, 0xC0FF00, 0x3C, READY},
        {"map mode at offset 0 of the second chip's bank F0 is not map mode", true,
         [&] { map_mode_at(0xF00000); }, 0xE0FF00, 0x3C, READY},
        {"a map-area erase through bank C0 erases nothing", true, [] { flash_erase_map(0xC0); }, 0xC0FF00,
         0x3C, READY},
        {"a map-area erase through bank F0 erases nothing", true, [] { flash_erase_map(0xF0); }, 0xE0FF00,
         0x3C, READY},
        {"a block write at C0FF00 programs the array there, not the map area", true,
         [] { bus_write_block(0xC0, 0xC0, 0xFF00, zeros, 256); }, 0xC0FF80, 0x00, READY, true},
        {"an erase set-up interrupted by another command does not erase", true,
         [&] {
             // 0x90 takes the place of the final erase byte and breaks the set-up. The following
             // AA, 55, 10 lacks 0x80, so no erase starts. The reset leaves the ID mode that 0x90
             // entered, so the probe at 0xC00000 reads the array.
             writes({{0xC0AAAA, 0xAA}, {0xC05554, 0x55}, {0xC0AAAA, 0x80}, {0xC0AAAA, 0xAA}, {0xC05554, 0x55},
                     {0xC0AAAA, 0x90}, {0xC0AAAA, 0xAA}, {0xC05554, 0x55}, {0xC0AAAA, 0x10}});
             flash_reset(0xC0);
         },
         0xC00000, 0x3C, READY},
        {"an erase set-up interrupted by a stray write does not erase", true,
         [&] {
             // A write to 0xC01234 between 0x80 and the second unlock pair breaks the set-up. The
             // stray write itself programs nothing, as the comparison of the whole array below
             // shows.
             writes({{0xC0AAAA, 0xAA}, {0xC05554, 0x55}, {0xC0AAAA, 0x80}, {0xC01234, 0x00}, {0xC0AAAA, 0xAA},
                     {0xC05554, 0x55}, {0xC0AAAA, 0x10}});
         },
         0xC00000, 0x3C, READY},
        {"a chip erase while writing is locked says it was refused", false, [] { flash_erase_chip(0xC0); },
         0xC00000, 0x3C, REFUSED},
        {"a map-area erase while writing is locked says it was refused", false, [] { flash_erase_map(0xD0); },
         0xC0FF00, 0x3C, REFUSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AttachedReader fresh('G');
        drive_letter = 'G';
        SimCassette& cart = fresh.reader.cassette;
        // The array and the two map areas hold distinct values (0x3C, 0x0F, 0xF0), so a read at
        // the probe tells which one answers, and any erase would show.
        std::fill(cart.flash.begin(), cart.flash.end(), 0x3C);
        std::fill(std::begin(cart.map[0]), std::end(cart.map[0]), 0x0F);
        std::fill(std::begin(cart.map[1]), std::end(cart.map[1]), 0xF0);
        std::vector<uint8_t> flash = cart.flash;
        // The block-write case programs image 0xFF00 to 0xFFFF through the array, where 0x3C &
        // 0x00 = 0x00, so the expected copy is changed to match.
        if (c.zeroes_ff00) std::fill(flash.begin() + 0xFF00, flash.begin() + 0x10000, 0x00);
        cart.write_unlocked = c.unlocked;
        c.send();
        EXPECT_EQ(bus_read_byte(c.probe), c.probe_value);
        // The locked cases answer READY | STATUS_ERASE_REFUSED; all others answer plain READY.
        EXPECT_EQ(bus_read_status(0xC0), c.status);
        EXPECT_TRUE(cart.flash == flash) << "the array holds what it held, but what was programmed";
        EXPECT_TRUE(std::all_of(std::begin(cart.map[0]), std::end(cart.map[0]), [](uint8_t b) { return b == 0x0F; }));
        EXPECT_TRUE(std::all_of(std::begin(cart.map[1]), std::end(cart.map[1]), [](uint8_t b) { return b == 0xF0; }));
        EXPECT_EQ(cart.chip_erases[0] + cart.chip_erases[1] + cart.map_erases[0] + cart.map_erases[1], 0);
        // Each case ends with a reset, and the first chip's status must then read READY again.
        flash_reset(0xC0);
        EXPECT_EQ(bus_read_status(0xC0), READY) << "a reset clears the refusal";
    }
}

TEST_F(Cassette, MapAndIdModesUntilReset) {
    // Each area gets its own value: map areas 0x10 and 0x20, the array's FF00 area 0x30 and 0x40,
    // byte 0xFEFF 0x30, and offset 0 0x50 and 0x60. A read then shows which area answered.
    for (uint32_t i = 0; i < 256; ++i) {
        cassette().map[0][i] = 0x10;
        cassette().map[1][i] = 0x20;
        cassette().flash[0xFF00 + i] = 0x30;
        cassette().flash[0x20FF00 + i] = 0x40;
    }
    cassette().flash[0xFEFF] = 0x30;
    cassette().flash[0] = 0x50;
    cassette().flash[0x200000] = 0x60;

    EXPECT_EQ(bus_read_byte(0xC0FF00), 0x30) << "array mode at first";
    uint8_t map[512];
    read_map_area(map);
    EXPECT_EQ(map[0], 0x10);
    EXPECT_EQ(map[256], 0x20);
    // After read_map_area both chips are in map mode. C0FFFF reads map byte 0x10, while C0FEFF,
    // just below FF00, still reads the array.
    EXPECT_EQ(bus_read_byte(0xC0FFFF), 0x10);
    EXPECT_EQ(bus_read_byte(0xC0FEFF), 0x30) << "only the map area is switched in";
    flash_reset(0xC0);
    EXPECT_EQ(bus_read_byte(0xC0FF00), 0x30) << "reset returns to array mode";
    EXPECT_EQ(bus_read_byte(0xE0FF00), 0x20) << "the other chip stays in map mode";
    flash_reset(0xE0);
    EXPECT_EQ(bus_read_byte(0xE0FF00), 0x40);

    cassette().chip_id[0] = 0xC2F3;
    EXPECT_EQ(flash_read_id(0xC0), 0xC2F3);
    // After flash_read_id the chip answers its ID at offset 0 until reset; for 0xC2F3 that is the
    // high byte, 0xC2.
    EXPECT_EQ(bus_read_byte(0xC00000), 0xC2) << "the chip stays in ID mode";
    EXPECT_EQ(bus_read_byte(0xE00000), 0x60) << "the other chip does not";
    flash_reset(0xC0);
    EXPECT_EQ(bus_read_byte(0xC00000), 0x50);
}

TEST_F(Cassette, SramAnswersAtBanks30To33Offsets6000To7FFF) {
    struct Case {
        uint32_t address;  // 32-bit address written
        int index;         // SRAM byte it reaches, -1 for none
    };
    // SRAM is 8 KB per bank, at offsets 0x6000 to 0x7FFF of banks 0x30 to 0x33. The index is (bank
    // - 0x30) * 0x2000 + (offset - 0x6000), so 0x316000 is 0x2000 and 0x337FFF is 3 * 0x2000 +
    // 0x1FFF = 0x7FFF. The last four addresses lie just outside, by offset or by bank.
    const Case cases[] = {
        {0x306000, 0x0000}, {0x307FFF, 0x1FFF}, {0x316000, 0x2000},
        {0x337FFF, 0x7FFF}, {0x305FFF, -1},     {0x308000, -1},
        {0x2F6000, -1},     {0x346000, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        std::vector<uint8_t> before = cassette().sram;
        const uint8_t value[1] = {0xA5};
        bus_write_block_long(c.address, value, 1);
        std::vector<uint8_t> expected = before;
        if (c.index >= 0) expected[c.index] = 0xA5;
        EXPECT_TRUE(cassette().sram == expected);
        uint8_t back[1] = {0};
        bus_read_block_long(c.address, back, 1);
        // The read-back is checked only where the address reaches SRAM.
        if (c.index >= 0) {
            EXPECT_EQ(back[0], 0xA5);
        }
        // Restored so that every case starts from the same SRAM.
        cassette().sram = before;
    }
}

TEST_F(Cassette, StatusCountsBusyPolls) {
    cassette().write_unlocked = true;
    // The second chip (bank E0) answers busy for three polls; the first chip never gets ready.
    cassette().erase_busy_polls[1] = 3;
    cassette().erase_busy_polls[0] = SimCassette::NEVER;
    // Start both erases without polling them.
    for (uint8_t bank : {uint8_t(0xC0), uint8_t(0xE0)}) {
        // A raw erase sequence: 0x55 goes to 0x5554 and the other bytes to 0xAAAA, e.g. 0xE0AAAA
        // for bank E0. No status is read here, so the busy count starts with the polls below.
        for (uint8_t value : {0xAA, 0x55, 0x80, 0xAA, 0x55, 0x10})
            bus_write_byte(static_cast<uint32_t>(bank) << 16 | (value == 0x55 ? 0x5554 : 0xAAAA), value);
    }
    std::vector<uint8_t> second, first;
    for (int i = 0; i < 5; ++i) second.push_back(bus_read_status(0xE0));
    for (int i = 0; i < 100; ++i) first.push_back(bus_read_status(0xC0));
    // Three busy statuses, then 0x80 (ready), which stays ready. Every poll of the first chip
    // lacks bit 7.
    EXPECT_EQ(second, (std::vector<uint8_t> {0x00, 0x00, 0x00, 0x80, 0x80}));
    EXPECT_TRUE(std::all_of(first.begin(), first.end(), [](uint8_t s) { return !(s & 0x80); }));
}

TEST_F(Cassette, VanishingReaderStopsTakingFrames) {
    struct Case {
        const char* what;
        int vanish_after;   // frames executed before the drive goes
        int sram_written;   // SRAM bytes the write reached
    };
    const Case cases[] = {
        {"gone in the middle of a write", 2, 2 * 498},
        {"gone with the last frame", 3, 3 * 498},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AttachedReader fresh('G');
        drive_letter = 'G';
        mark_link_failures();
        // The reader executes this many frames, then vanishes. With 2, the third frame is left
        // undone; with 3, the whole write goes through and the reader vanishes after it.
        fresh.reader.vanish_after_frames = c.vanish_after;
        // 3 * 498 bytes make three frames of a long write.
        std::vector<uint8_t> data(3 * 498, 0x77);
        bus_write_block_long(0x306000, data.data(), static_cast<uint32_t>(data.size()));
        const std::vector<uint8_t>& sram = fresh.reader.cassette.sram;
        EXPECT_EQ(std::count(sram.begin(), sram.end(), 0x77), c.sram_written);
        EXPECT_TRUE(fresh.reader.vanished);
        // A write the reader did not take in full is a failed exchange.
        EXPECT_EQ(link_failed_since_mark(), c.sram_written < 3 * 498);
        // With the drive gone, a read returns 0 and counts as a link failure.
        EXPECT_EQ(bus_read_byte(0x002400), 0);
        EXPECT_TRUE(link_failed_since_mark());
    }
}
