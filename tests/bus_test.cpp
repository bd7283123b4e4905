// Cartridge bus commands, checked against the frames and reply reads that the
// simulated reader records.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <vector>

#include "link/reader_link.h"
#include "support/sim_fixture.h"
#include "support/traffic.h"

namespace {

using Bus = LinkOnSimReader;

// Each byte is i*7 + i/251, cut to 8 bits. The i*7 part alone would repeat every 256 bytes; the
// i/251 term breaks that. Byte 0 is 0x00 but byte 256 is 0x01, so a chunk that lands at a wrong
// multiple of 256 does not compare equal.
std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return bytes;
}

// "read-fast C0xxxx+8192", "reply 0+8192", ... for `chunks` chunks from `start`.
std::vector<std::string> fast_chunks(uint32_t start, int chunks) {
    // Each chunk adds two entries, its frame and its 8 KB reply read. The address grows by 0x2000
    // per chunk with no bank handling: start 0xC00000 with k = 1 gives "read-fast C02000+8192".
    std::vector<std::string> out;
    for (int k = 0; k < chunks; ++k) {
        char text[40];
        snprintf(text, sizeof text, "read-fast %06X+8192", start + k * 0x2000);
        out.push_back(text);
        out.push_back("reply 0+8192");
    }
    return out;
}

}  // namespace

TEST_F(Bus, SingleFramesAndTheirReplies) {
    struct Case {
        const char* what;
        std::function<void()> operation;
        std::vector<uint8_t> head;        // frame bytes from byte 0; zeros follow up to byte 509
        uint8_t crc_high, crc_low;
        std::vector<std::string> replies; // reply reads after the frame (under 1 KB: two whole blocks)
    };
    // One buffer shared by the block cases, which capture it by reference; its contents are not
    // checked here.
    uint8_t block[256];
    // Byte 0 of each head is the sync byte 0x5A. Bytes 1 and 2 hold the word, low byte first, so
    // 0x0F, 0x02 is word 0x020F. The address and length follow, also low byte first: for "read a
    // byte", bytes 3 to 5 give 0x002400 and bytes 6 and 7 a length of 1. The two CRC bytes sit at
    // 510 and 511, high byte first.
    const Case cases[] = {
        {"read a byte", [] { bus_read_byte(0x002400); },
         {0x5A, 0x0F, 0x02, 0x00, 0x24, 0x00, 0x01, 0x00}, 0x4F, 0x80, {"reply 0+1024"}},
        {"write a byte", [] { bus_write_byte(0x002400, 0x09); },
         {0x5A, 0x0F, 0x03, 0x00, 0x24, 0x00, 0x00, 0x09}, 0x0A, 0x6F, {}},
        {"flash status", [] { bus_read_status(0xC0); }, {0x5A, 0x14, 0x07, 0xC0}, 0xD9, 0xE2, {"reply 0+1024"}},
        {"bus set-up", [] { bus_init(); }, {0x5A, 0x14, 0x01}, 0x3E, 0x42, {}},
        {"read a byte by bank and offset", [] { bus_read_byte_fast(0xC07FC0); },
         {0x5A, 0x14, 0x03, 0x00, 0xC0, 0x00, 0xC0, 0x7F, 0x01, 0x00}, 0x34, 0x94, {"reply 0+1024"}},
        {"map area block", [&block] { bus_read_block(0xC0FF00, block, 256); },
         {0x5A, 0x0F, 0x02, 0x00, 0xFF, 0xC0, 0x00, 0x01}, 0xE6, 0x34, {"reply 0+2048"}},
        {"menu signature", [&block] { bus_read_block_fast(0xC07FC0, block, 12); },
         {0x5A, 0x14, 0x03, 0x00, 0xC0, 0x00, 0xC0, 0x7F, 0x0C, 0x00}, 0xCA, 0x51, {"reply 0+2048"}},
        {"SRAM block by 32-bit address", [] {
             static uint8_t sram[2048];
             bus_read_block_long(0x306000, sram, sizeof sram);
         },
         {0x5A, 0x0F, 0x09, 0x00, 0x00, 0x60, 0x30, 0x00, 0x00, 0x08, 0x00, 0x00}, 0xB9, 0xA3, {"reply 0+2048"}},
        {"empty block write", [&block] { bus_write_block(0xD0, 0xD0, 0xFF00, block, 0); },
         {0x5A, 0x14, 0x06, 0xD0, 0xD0, 0x00, 0x00, 0xFF, 0x00, 0x00}, 0xAC, 0x99, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case, so that the trace holds only this operation's exchanges and entry
        // 0 is its frame.
        reader().clear_trace();
        c.operation();
        const auto& trace = reader().trace;
        // One command write, then one reply read for each expected reply; a write-only command
        // such as bus set-up must read nothing back.
        ASSERT_EQ(trace.size(), 1 + c.replies.size());
        ASSERT_EQ(trace[0].kind, Exchange::CommandWrite);
        ASSERT_EQ(trace[0].frame_count(), 1u);
        std::vector<uint8_t> expected(512, 0);
        std::copy(c.head.begin(), c.head.end(), expected.begin());
        expected[510] = c.crc_high;
        expected[511] = c.crc_low;
        EXPECT_EQ(trace[0].bytes, expected);
        // traffic() describes the whole trace, and its first entry is the frame, so only the rest
        // is compared with the expected reply reads.
        std::vector<std::string> seen = traffic();
        EXPECT_EQ(std::vector<std::string>(seen.begin() + 1, seen.end()), c.replies);
    }
    // Every frame passed the reader's sync and CRC checks, so the CRC bytes written into the cases
    // are ones the reader accepts.
    EXPECT_EQ(reader().counters.rejected_frames, 0u);
    EXPECT_FALSE(link_failed_since_mark());
}

TEST_F(Bus, SingleReadsReturnTheFirstReplyByte) {
    // Bank C0 maps to image byte 0, so offset 0x7FC0 is what bus_read_byte_fast(0xC07FC0) returns.
    // With no busy polls, the first chip's status is ready at once: 0x80.
    reader().cassette.flash[0x7FC0] = 0x4D;
    reader().cassette.erase_busy_polls[0] = 0;
    EXPECT_EQ(bus_read_byte(0x002400), 0x2A);
    EXPECT_EQ(bus_read_byte_fast(0xC07FC0), 0x4D);
    EXPECT_EQ(bus_read_status(0xC0), 0x80);
}

TEST_F(Bus, UnreadableReplyGivesTheClearedOrTheSyncByte) {
    struct Case {
        const char* what;
        std::function<uint8_t()> read;
        uint8_t value;  // what the read gives when its reply cannot be read
    };
    const Case cases[] = {
        {"bus_read_byte clears byte 0", [] { return bus_read_byte(0x002400); }, 0x00},
        {"bus_read_byte_fast keeps the sync byte", [] { return bus_read_byte_fast(0xC07FC0); }, 0x5A},
        {"bus_read_status keeps the sync byte: not ready", [] { return bus_read_status(0xC0); }, 0x5A},
    };
    reader().cassette.flash[0x7FC0] = 0x4D;
    // With every reply read failing, each read returns what its buffer still holds. bus_read_byte
    // gives 0x00, and the fast and status reads give 0x5A. 0x5A has bit 7 clear, so a status
    // poller takes it as busy, not ready.
    reader().fail_reply_reads = true;
    for (const Case& c : cases) EXPECT_EQ(c.read(), c.value) << c.what;
}

TEST_F(Bus, LongFastReadIsOneFrameAndOneReplyPerChunk) {
    std::vector<uint8_t> buffer(0x10000);
    // i ^ (i >> 8) differs from one 256-byte page to the next, so a chunk read from the wrong
    // place shows in the comparison.
    for (size_t i = 0; i < buffer.size(); ++i) reader().cassette.flash[i] = static_cast<uint8_t>(i ^ (i >> 8));
    // 64 KB in 8 KB chunks is 8 frames, each followed by one 8 KB reply read.
    bus_read_block_fast(0xC00000, buffer.data(), static_cast<uint32_t>(buffer.size()));
    EXPECT_EQ(traffic(), fast_chunks(0xC00000, 8));
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), reader().cassette.flash.begin()));
}

TEST_F(Bus, BlockReadsCarryTheAddressAcrossBanks) {
    struct Case {
        const char* what;
        std::function<void(uint8_t*)> read;
        std::vector<std::string> traffic;
    };
    // In the first two cases, 0x4000 bytes from 0xC0E000 split into chunks at 0xC0E000 and
    // 0xC0E000 + 0x2000 = 0xC10000, crossing into bank C1. In the third, 0x2100 bytes are 8192
    // then 256, and the short chunk still reads a 2048-byte reply. A length of 0 makes no exchange
    // at all.
    const Case cases[] = {
        {"24-bit read, carry into the bank byte",
         [](uint8_t* b) { bus_read_block(0xC0E000, b, 0x4000); },
         {"read C0E000+8192", "reply 0+8192", "read C10000+8192", "reply 0+8192"}},
        {"bank-and-offset read, bank recomputed",
         [](uint8_t* b) { bus_read_block_fast(0xC0E000, b, 0x4000); },
         {"read-fast C0E000+8192", "reply 0+8192", "read-fast C10000+8192", "reply 0+8192"}},
        {"a last chunk shorter than 8 KB",
         [](uint8_t* b) { bus_read_block_fast(0xC00000, b, 0x2100); },
         {"read-fast C00000+8192", "reply 0+8192", "read-fast C02000+256", "reply 0+2048"}},
        {"32-bit read", [](uint8_t* b) { bus_read_block_long(0x306000, b, 0x2000); },
         {"read-long 00306000+8192", "reply 0+8192"}},
        {"nothing to read, plain", [](uint8_t* b) { bus_read_block(0xC00000, b, 0); }, {}},
        {"nothing to read, fast", [](uint8_t* b) { bus_read_block_fast(0xC00000, b, 0); }, {}},
        {"nothing to read, long", [](uint8_t* b) { bus_read_block_long(0x306000, b, 0); }, {}},
    };
    std::vector<uint8_t> buffer(0x4000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reader().clear_trace();
        c.read(buffer.data());
        EXPECT_EQ(traffic(), c.traffic);
    }
}

TEST_F(Bus, ProgrammingSixtyFourKilobytesIsOneWriteOf171Frames) {
    std::vector<uint8_t> data = counting(0x10000);
    // A locked cassette takes no programming, so writing is unlocked first.
    reader().cassette.write_unlocked = true;
    // 65536 bytes at 384 per frame are 170 full frames (65280 bytes) plus one of 256, giving 171
    // frames in a single command write.
    bus_program_block(0xE0, 0xE1, 0x0000, data.data(), static_cast<uint32_t>(data.size()));
    ASSERT_EQ(reader().trace.size(), 1u);
    const Exchange& write = reader().trace[0];
    ASSERT_EQ(write.frame_count(), 171u);
    for (size_t j = 0; j < 171; ++j) {
        SCOPED_TRACE(j);
        const uint8_t* f = write.frame(j);
        // Frame j carries image offset j*384; the last frame starts at 170*384 = 0xFF00 and holds
        // 256 bytes.
        uint32_t chunk = j < 170 ? 384 : 256;
        char text[40];
        snprintf(text, sizeof text, "program E0:E1:%04X+%u", static_cast<unsigned>(j * 384), chunk);
        EXPECT_EQ(describe_frames({write})[j], text);
        EXPECT_EQ(f[5], 0);
        EXPECT_EQ(f[10], 0);
        EXPECT_EQ(f[11], 0);
        // The data starts at byte 12. From its end to byte 509 the frame is zero, and the CRC
        // follows.
        EXPECT_TRUE(std::equal(f + 12, f + 12 + chunk, data.begin() + j * 384));
        EXPECT_TRUE(std::all_of(f + 12 + chunk, f + 510, [](uint8_t b) { return b == 0; }));
    }
    EXPECT_EQ(reader().counters.rejected_frames, 0u);
    // Bank 0xE1 is image bytes 0x210000 on.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), reader().cassette.flash.begin() + 0x210000));
}

TEST_F(Bus, LongWriteAdvancesTheWholeAddress) {
    std::vector<uint8_t> data = counting(2048);
    // 2048 bytes at 498 per frame make four full frames (1992 bytes) and 56 bytes left over. The
    // address advances by 498 = 0x1F2 across all 32 bits: 0x306000, 0x3061F2, and so on.
    bus_write_block_long(0x306000, data.data(), static_cast<uint32_t>(data.size()));
    ASSERT_EQ(reader().trace.size(), 1u);
    EXPECT_EQ(describe_frames(reader().trace),
              (std::vector<std::string> {"write-long 00306000+498", "write-long 003061F2+498",
                                         "write-long 003063E4+498", "write-long 003065D6+498",
                                         "write-long 003067C8+56"}));
    const Exchange& write = reader().trace[0];
    for (size_t j = 0; j < 5; ++j) {
        const uint8_t* f = write.frame(j);
        EXPECT_EQ(f[3], 0);
        uint32_t chunk = j < 4 ? 498 : 56;
        EXPECT_TRUE(std::equal(f + 12, f + 12 + chunk, data.begin() + j * 498)) << j;
    }
    // SRAM index 0 is address 0x306000, so the whole block lands at the start of sram.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), reader().cassette.sram.begin()));
}

TEST_F(Bus, BlockWriteSendsAtMost256Bytes) {
    std::vector<uint8_t> data = counting(300);
    // 300 bytes are asked for, and one frame with the first 256 is sent. The other 44 are dropped,
    // and the frame after the data stays zero.
    bus_write_block(0xE0, 0xE0, 0xFF00, data.data(), 300);
    ASSERT_EQ(reader().trace.size(), 1u);
    EXPECT_EQ(describe_frames(reader().trace), std::vector<std::string> {"block E0:E0:FF00+256"});
    const uint8_t* f = reader().trace[0].frame(0);
    EXPECT_TRUE(std::equal(f + 12, f + 12 + 256, data.begin()));
    EXPECT_TRUE(std::all_of(f + 12 + 256, f + 510, [](uint8_t b) { return b == 0; }));
}

TEST(BusOnRecorder, EmptyMultiFrameWritesEmptyTheCommandFile) {
    struct Case {
        const char* what;
        std::function<void()> write;
    };
    static const uint8_t data[1] = {0};
    const Case cases[] = {
        {"flash programming", [] { bus_program_block(0xC0, 0xC0, 0, data, 0); }},
        {"32-bit block write", [] { bus_write_block_long(0x306000, data, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh recording volume for each case, attached as removable drive F, with drive_letter
        // pointed at it so that the link's calls reach this volume.
        RecordingVolume volume;
        AttachedVolume attached('F', &volume, DRIVE_REMOVABLE);
        drive_letter = 'F';
        c.write();
        // Even with nothing to send, the link checks for the command file and creates it, but
        // writes no frames to it.
        EXPECT_EQ(volume.log, (std::vector<std::string> {"exists CMD.CMD", "create CMD.CMD"}));
    }
}
