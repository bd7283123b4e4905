// Reader discovery and the reply file: what reaches the drive for each read,
// which drives the search takes, and which exchanges count as failed.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "link/reader_link.h"
#include "support/sim_fixture.h"
#include "support/traffic.h"

namespace {

// A reply file whose every byte tells its offset apart from its neighbours'.
std::vector<uint8_t> patterned_reply() {
    // The pattern is the byte of i*31 + (i >> 8) + 1, so offsets 256 apart differ as well: byte 0
    // is 1 and byte 256 is 2. The 0x8800 size keeps the identity block at 0x8000 inside the file.
    std::vector<uint8_t> bytes(0x8800);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + (i >> 8) + 1);
    return bytes;
}

// Builds the line a RecordingVolume logs for one read, with the position in hex and the length in
// decimal: ("K-STREAM.DMP", 0x8000, 2048) gives "read K-STREAM.DMP 8000+2048".
std::string hex_letter_log(const std::string& name, uint32_t offset, uint32_t length) {
    char text[64];
    snprintf(text, sizeof text, "read %s %X+%u", name.c_str(), offset, length);
    return text;
}

// The highest drive letter from D: to Z: that the platform reports, or 0.
char highest_letter_from_d() {
    // Bits 3 to 25 stand for D: to Z:, and each set bit overwrites the letter, so the highest one
    // is kept.
    DWORD mask = GetLogicalDrives();
    char letter = 0;
    for (int index = 3; index <= 25; ++index)
        if (mask & (1u << index)) letter = static_cast<char>('A' + index);
    return letter;
}

// A volume counts as probed once it has logged any access at all, even the existence check.
bool probed(const RecordingVolume& v) { return !v.log.empty(); }

}  // namespace

// The cases show two paths. Small reads go through one 2048-byte read at the offset rounded down
// to 2048, so 0x8010 reads from 0x8000. Whole 512-byte sectors into a sector-aligned buffer go
// straight. A length that is not whole sectors rounds up, so 1500 reads 1536.
TEST(ReplyFile, ReadsReachTheDriveAtBlockPositions) {
    struct Case {
        const char* what;
        uint32_t offset, length;     // asked of link_read_file
        size_t skew;                 // bytes the caller's buffer lies past a 4096 boundary
        uint32_t deliver_short;      // bytes the drive leaves out of its read
        uint32_t position, read;     // what the drive is asked for
        uint32_t result;
    };
    const Case cases[] = {
        {"identity block", 0x8000, 16, 0, 0, 0x8000, 2048, 16},
        {"16 bytes inside a block", 0x8010, 16, 0, 0, 0x8000, 2048, 16},
        {"1000 bytes across two blocks", 0x3F0, 1000, 0, 0, 0, 2048, 1000},
        {"2-byte checksum reply", 0, 2, 0, 0, 0, 2048, 2},
        {"one whole block, straight", 0, 1024, 0, 0, 0, 1024, 1024},
        {"an 8 KB chunk, straight", 0, 8192, 0, 0, 0, 8192, 8192},
        {"straight read reports the drive's count", 0, 1024, 0, 24, 0, 1024, 1000},
        {"short bounce read still gives the length", 0, 2, 0, 100, 0, 2048, 2},
        // Unbuffered reads take whole sectors into sector-aligned memory only.
        {"an 8 KB chunk into an unaligned buffer, through an aligned one", 0, 8192, 1, 0, 0, 8192, 8192},
        {"a buffer aligned to 256 only, through an aligned one", 0, 1024, 256, 0, 0, 1024, 1024},
        {"a buffer aligned to a sector, straight", 0, 1024, 512, 0, 0, 1024, 1024},
        {"a length of no whole sectors reads whole sectors", 0, 1500, 0, 0, 0, 1536, 1500},
        {"a bounced read reports the drive's count, at most the length", 0, 1500, 3, 536, 0, 1536, 1000},
    };
    // Aligned to 4096, so the skew alone sets the buffer's alignment; the size covers the largest
    // skew, the 8192 read and the guard byte after it.
    alignas(4096) static uint8_t area[4096 + 8192 + 16];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingVolume volume;
        volume.reply = patterned_reply();
        volume.deliver_short = c.deliver_short;
        AttachedVolume attached('F', &volume, DRIVE_REMOVABLE);
        // The 0xEE fill lets the checks below tell written bytes from untouched ones.
        std::fill(std::begin(area), std::end(area), 0xEE);
        uint8_t* buffer = area + c.skew;
        // The last case bounces because the skew is 3; the drive returns 1536 - 536 = 1000 bytes,
        // and the result is the smaller of that and the 1500 asked for.
        EXPECT_EQ(link_read_file("F:\\K-STREAM.DMP", buffer, c.length, c.offset), c.result);
        // Each read opens with an existence check of the reply file, then makes exactly one read
        // of the drive.
        EXPECT_EQ(volume.log, (std::vector<std::string> {"exists K-STREAM.DMP",
                                                         hex_letter_log("K-STREAM.DMP", c.position, c.read)}));
        EXPECT_TRUE(std::equal(buffer, buffer + c.result, volume.reply.begin() + c.offset));
        // The guard byte just past the length must keep its fill even when the drive read is
        // longer, as with 2048 for 16.
        EXPECT_EQ(buffer[c.length], 0xEE) << "nothing past the length asked for";
    }
}

// A null buffer returns 0 before the file is even checked, so the volume logs nothing.
TEST(ReplyFile, NullBufferOpensNothing) {
    RecordingVolume volume;
    AttachedVolume attached('F', &volume, DRIVE_REMOVABLE);
    EXPECT_EQ(link_read_file("F:\\K-STREAM.DMP", nullptr, 16, 0x8000), 0u);
    EXPECT_EQ(link_read_file("F:\\K-STREAM.DMP", nullptr, 1024, 0), 0u);
    EXPECT_TRUE(volume.log.empty());
}

TEST(ReplyFile, BytesAShortReadLeftOutComeBackAsZeros) {
    RecordingVolume volume;
    volume.reply = patterned_reply();
    AttachedVolume attached('F', &volume, DRIVE_REMOVABLE);
    // link_read_reply takes no drive argument, so the letter is set here for it to reach the
    // volume at F:.
    drive_letter = 'F';
    // Starts the span that link_failed_since_mark reports on.
    mark_link_failures();
    std::vector<uint8_t> buffer(256, 0xEE);
    // A full read first, so the bounce area has held these very bytes.
    EXPECT_EQ(link_read_reply(0, buffer.data(), 256), 256u);
    EXPECT_FALSE(link_failed_since_mark());

    // The bounce read of 2048 now yields only 100 bytes; the other 156 asked for must be zeros,
    // not the bytes left from the first read, and the exchange counts as failed though 256 is
    // returned.
    volume.deliver_short = 2048 - 100;
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    EXPECT_EQ(link_read_reply(0, buffer.data(), 256), 256u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 100, volume.reply.begin()));
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 100, buffer.end()), std::vector<uint8_t>(156, 0));
    EXPECT_TRUE(link_failed_since_mark());
}

// With no reader present, the search returns 0 after one existence check per removable drive, and
// drive_letter is left at the last letter probed.
TEST(Discovery, SearchWithoutReaderProbesEveryDriveFromD) {
    // Two removable drives without the reply file stand at D: and E:, in
    // front of whatever the host has there; C: is the host's own.
    RecordingVolume d, e;
    d.has_reply_file = e.has_reply_file = false;
    AttachedVolume at_d('D', &d, DRIVE_REMOVABLE), at_e('E', &e, DRIVE_REMOVABLE);
    // C: must be present, yet it lies below D:, so the search never touches it.
    ASSERT_TRUE(GetLogicalDrives() & (1u << 2));
    // Cleared so that the letter checked afterwards can only have been written by the search.
    drive_letter = 0;
    EXPECT_EQ(link_find_reader(0, nullptr), 0);
    EXPECT_EQ(d.log, std::vector<std::string> {"exists K-STREAM.DMP"});
    EXPECT_EQ(e.log, std::vector<std::string> {"exists K-STREAM.DMP"});
    // The last drive probed; 'E' unless the host has volumes of its own past E:.
    EXPECT_EQ(drive_letter, highest_letter_from_d());
    EXPECT_GE(drive_letter, 'E');
}

// Removable drives at A: and B: that carry a valid identity are still not opened.
TEST(Discovery, RemovableAAndBAreNeverTaken) {
    RecordingVolume a("SFC_KVX38_FW307"), b("SFC_KVX38_FW307");
    AttachedVolume at_a('A', &a, DRIVE_REMOVABLE), at_b('B', &b, DRIVE_REMOVABLE);
    link_find_reader(0, nullptr);
    EXPECT_FALSE(probed(a));
    EXPECT_FALSE(probed(b));
}

// Only removable drives whose root holds the reply file are taken. When an expected identity is
// given, only its first three bytes are compared, so "GEN_X" still matches a GEN identity at E:
// and passes over the SFC one at D:.
TEST(Discovery, SearchPassesOverDrivesThatAreNoReader) {
    struct Drive {
        unsigned type;      // drive type reported for the letter
        bool reply_file;    // whether its root holds the reply file
        const char* identity;
    };
    struct Case {
        const char* what;
        Drive d, e;
        const char* expected;   // identity prefix asked for, or null
        char found;             // drive taken
        bool e_probed;          // whether the search reached E:
    };
    const Drive reader_d {DRIVE_REMOVABLE, true, "SFC_KVX38_FW307"};
    const Drive reader_e {DRIVE_REMOVABLE, true, "GEN_KVX38_FW313"};
    const Case cases[] = {
        {"first reader wins", reader_d, reader_e, nullptr, 'D', false},
        {"removable drive without the reply file", {DRIVE_REMOVABLE, false, ""}, reader_e, nullptr, 'E', true},
        {"fixed drive with the reply file", {DRIVE_FIXED, true, "SFC_KVX38_FW307"}, reader_e, nullptr, 'E', true},
        {"CD drive with the reply file", {DRIVE_CDROM, true, "SFC_KVX38_FW307"}, reader_e, nullptr, 'E', true},
        {"identity of another kind", reader_d, reader_e, "GEN", 'E', true},
        {"only three bytes are compared", reader_d, reader_e, "GEN_X", 'E', true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingVolume d(c.d.identity), e(c.e.identity);
        d.has_reply_file = c.d.reply_file;
        e.has_reply_file = c.e.reply_file;
        AttachedVolume at_d('D', &d, c.d.type), at_e('E', &e, c.e.type);
        EXPECT_EQ(link_find_reader(0, c.expected), 1);
        EXPECT_EQ(drive_letter, c.found);
        // reader_identity is filled from the drive taken, not from the first drive probed.
        EXPECT_STREQ(reader_identity, c.found == 'D' ? c.d.identity : c.e.identity);
        EXPECT_EQ(probed(e), c.e_probed);
        // Fixed and CD drives are skipped by their type alone, so not even their existence check
        // reaches the volume.
        if (c.d.type != DRIVE_REMOVABLE) {
            EXPECT_FALSE(probed(d)) << "only removable drives are opened";
        }
    }
}

// A given letter is probed by itself. drive_letter holds that letter even when the identity check
// fails and 0 is returned. Only three bytes are compared, so "GEN_KVX" passes while "GEX" fails.
TEST(Discovery, GivenLetterChecksTheExpectedIdentity) {
    struct Case {
        const char* expected;  // identity prefix asked for, or null
        int found;
    };
    const Case cases[] = {
        {nullptr, 1},
        {"GEN", 1},
        {"GEN_KVX", 1},
        {"GEX", 0},
        {"SFC", 0},
    };
    AttachedReader attached('G');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected ? c.expected : "none");
        EXPECT_EQ(link_find_reader('G', c.expected), c.found);
        EXPECT_EQ(drive_letter, 'G');
    }
}

// An identity of 18 characters comes back as its first 16, still terminated so that EXPECT_STREQ
// can compare it.
TEST(Discovery, IdentityIsATerminatedTextOfSixteenBytes) {
    RecordingVolume v("GEN_KVX38_FW313XYZ");
    AttachedVolume at('G', &v, DRIVE_REMOVABLE);
    ASSERT_EQ(link_probe_drive('G', nullptr), 1);
    EXPECT_STREQ(reader_identity, "GEN_KVX38_FW313X");
}

// Each case attaches a fresh reader, sets its fault and runs one operation. The 256-byte
// bus_read_block bounces through a larger read, so a single missing byte still covers the bytes
// asked for; the 8192-byte fast read has no such slack.
TEST(ExchangeFailure, RecordedForFailedExchangesOnly) {
    struct Case {
        const char* what;
        std::function<void(SimReader&)> fault;  // set on the reader before the operation
        std::function<void()> operation;
        bool failed;
    };
    uint8_t block[8192];
    const Case cases[] = {
        {"good read", [](SimReader&) {}, [] { bus_read_byte(0x002400); }, false},
        {"good write", [](SimReader&) {}, [] { bus_write_byte(0x306000, 1); }, false},
        {"command file cannot be created", [](SimReader& r) { r.fail_command_create = true; },
         [] { bus_write_byte(0x306000, 1); }, true},
        {"command file write refused", [](SimReader& r) { r.fail_writes_of_word = CMD_BUS_WRITE_BYTE; },
         [] { bus_write_byte(0x306000, 1); }, true},
        {"reply cannot be read", [](SimReader& r) { r.fail_reply_reads = true; },
         [] { bus_read_byte(0x002400); }, true},
        {"reply read one byte short", [](SimReader& r) { r.short_reply_reads = 1; },
         [] { bus_read_byte(0x002400); }, true},
        {"block reply read one byte short", [](SimReader& r) { r.short_reply_reads = 1; },
         [&block] { bus_read_block_fast(0xC00000, block, sizeof block); }, true},
        {"bounce read short but covering the bytes asked", [](SimReader& r) { r.short_reply_reads = 1; },
         [&block] { bus_read_block(0xC0FF00, block, 256); }, false},
        {"drive gone", [](SimReader& r) { r.vanished = true; }, [] { bus_init(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AttachedReader attached;
        // Bus calls go to drive_letter, so it is pointed at this reader before any fault or
        // operation.
        drive_letter = attached.letter();
        c.fault(attached.reader);
        // The mark is set after the fault and before the operation, so only the operation's
        // exchanges are counted.
        mark_link_failures();
        c.operation();
        EXPECT_EQ(link_failed_since_mark(), c.failed);
    }
}

// Probing D:, which lacks the reply file, and passing over the fixed E: on the way to the reader
// at F: must not count as a failed exchange.
TEST(ExchangeFailure, NotRecordedByProbingDrivesThatAreNoReader) {
    RecordingVolume without_reply;
    without_reply.has_reply_file = false;
    RecordingVolume fixed;
    AttachedVolume at_d('D', &without_reply, DRIVE_REMOVABLE), at_e('E', &fixed, DRIVE_FIXED);
    AttachedReader attached('F');
    mark_link_failures();
    EXPECT_EQ(link_find_reader(0, nullptr), 1);
    EXPECT_EQ(drive_letter, 'F');
    EXPECT_FALSE(link_failed_since_mark());
}
