// Loads of the user's files, and CRC-32.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "link/reader_link.h"
#include "support/odd_files.h"
#include "support/save_files.h"
#include "support/sim_fixture.h"
#include "support/traffic.h"

// Each case feeds one buffer to crc32_of and expects a fixed checksum; the empty case expects 0,
// so no bytes give a zero result.
TEST(Crc32, KnownValues) {
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        uint32_t crc;
    };
    const char* digits = "123456789";
    const Case cases[] = {
        {"the nine digits", std::vector<uint8_t>(digits, digits + 9), 0xCBF43926u},
        {"no bytes", {}, 0},
        {"blank 512 KB area, erased", std::vector<uint8_t>(0x80000, 0xFF), 0x504BF849u},
        {"blank 512 KB area, zeros", std::vector<uint8_t>(0x80000, 0x00), 0x75660AACu},
        {"empty SRAM", std::vector<uint8_t>(0x8000, 0x00), 0x011FFCA6u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(crc32_of(c.data.data(), static_cast<uint32_t>(c.data.size())), c.crc) << c.what;
}

TEST(LoadFile, ReadsUpToTheLengthAskedFor) {
    struct Case {
        const char* what;
        // A value of -1 writes no file at all, which is different from 0, where an empty file
        // exists.
        int file_size;      // -1: no file
        uint32_t length, offset;
        uint32_t count;     // bytes loaded
    };
    const Case cases[] = {
        {"file longer than asked", 600, 512, 0, 512},
        {"file shorter than asked", 300, 512, 0, 300},
        {"exactly the length", 512, 512, 0, 512},
        {"empty file", 0, 512, 0, 0},
        {"missing file", -1, 512, 0, 0},
        {"from an offset", 600, 512, 100, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // A missing file still gets empty contents, so the comparison on the loaded bytes has a
        // vector to read from.
        std::vector<uint8_t> contents = counting(c.file_size > 0 ? c.file_size : 0);
        if (c.file_size >= 0) write_file(dir.path("in.bin"), contents);
        // The 0xEE fill marks unwritten bytes, and 1024 bytes leave room to check the byte just
        // past the largest count, 512.
        std::vector<uint8_t> buffer(1024, 0xEE);
        EXPECT_EQ(load_file_at(dir.path("in.bin").c_str(), buffer.data(), c.length, c.offset), c.count);
        // For "from an offset", the 600-byte file minus offset 100 leaves 500 bytes, so the count
        // is 500, not the 512 asked for.
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + c.count, contents.begin() + c.offset));
        EXPECT_EQ(buffer[c.count], 0xEE) << "nothing beyond what was loaded";
    }
}

TEST(LoadFile, FolderIsNotAFile) {
    TempDir dir;
    uint8_t buffer[16];
    EXPECT_EQ(load_file_at(dir.dir().c_str(), buffer, sizeof buffer, 0), 0u);
}

// Whatever count a volume claims, a load gives no more than its length.
TEST(LoadFile, NeverMoreThanTheLength) {
    for (uint32_t extra : {1u, 0x400000u}) {
        SCOPED_TRACE(extra);
        BoastingVolume volume("ROM.SFC", counting(1024), extra);
        AttachedVolume attached('G', &volume, DRIVE_FIXED);
        std::vector<uint8_t> buffer(512);
        // An inflated count fails the whole load with 0 instead of being cut down to 512.
        EXPECT_EQ(load_file_at("G:\\ROM.SFC", buffer.data(), 512, 0), 0u);
    }
}

TEST(LoadFile, NullBufferOpensNothing) {
    RecordingVolume volume;
    AttachedVolume attached('F', &volume, DRIVE_REMOVABLE);
    EXPECT_EQ(load_file_at("F:\\K-STREAM.DMP", nullptr, 512, 0), 0u);
    // An empty log shows that a null buffer is turned away before the volume is touched at all.
    EXPECT_TRUE(volume.log.empty());
}
