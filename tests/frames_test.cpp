// Command frames: the CRC-16 seal, the one write of the command file, and the
// simulated reader's refusal of frames whose seal is wrong.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "link/reader_link.h"
#include "platform/host_volumes.h"
#include "support/sim_fixture.h"
#include "support/traffic.h"

namespace {

// The link talking to a recording volume at F:.
class FramesOnRecorder : public ::testing::Test {
protected:
    void SetUp() override {
        drive_letter = 'F';
        mark_link_failures();
    }
    RecordingVolume volume;
    AttachedVolume attached {'F', &volume, DRIVE_REMOVABLE};
};

// Writes `bytes` to F:\CMD.CMD as they are, without sealing them.
void write_raw_command_file(const std::vector<uint8_t>& bytes) {
    HANDLE h = CreateFileA("F:\\CMD.CMD", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    CloseHandle(h);
}

}  // namespace

TEST(Crc16, CheckValueOfTheNineDigits) {
    const char* digits = "123456789";
    EXPECT_EQ(crc16_xmodem(reinterpret_cast<const uint8_t*>(digits), 9), 0x31C3);
    EXPECT_EQ(crc16_xmodem(nullptr, 0), 0);
}

TEST(Crc16, TableIsTheMsbFirstTableOfPolynomial1021) {
    // Entries that a reflected or an LSB-first table would get wrong.
    const std::pair<int, uint16_t> known[] = {{0x00, 0x0000}, {0x01, 0x1021}, {0x02, 0x2042},
                                              {0x08, 0x8108}, {0x09, 0x9129}, {0x10, 0x1231},
                                              {0x80, 0x9188}, {0xFF, 0x1EF0}};
    for (const auto& k : known) EXPECT_EQ(crc16_table[k.first], k.second) << "entry " << k.first;
}

TEST_F(FramesOnRecorder, SealedFramesOfCommandsWithoutArguments) {
    struct Case {
        uint16_t word;           // command word built into an otherwise empty frame
        uint8_t crc_high, crc_low;
    };
    const Case cases[] = {
        {CMD_BUS_INIT, 0x3E, 0x42},
        {CMD_READER_RESTART, 0x76, 0x5B},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        volume.trace.clear();
        uint8_t frame[FRAME_SIZE] = {};
        frame[1] = static_cast<uint8_t>(c.word);
        frame[2] = static_cast<uint8_t>(c.word >> 8);
        EXPECT_EQ(link_send_frames(frame, FRAME_SIZE), FRAME_SIZE);
        ASSERT_EQ(volume.trace.size(), 1u);
        EXPECT_EQ(frame_mismatch(volume.trace[0].frame(0),
                                 {0x5A, static_cast<uint8_t>(c.word), static_cast<uint8_t>(c.word >> 8)},
                                 c.crc_high, c.crc_low),
                  "");
    }
    EXPECT_FALSE(link_failed_since_mark());
}

TEST_F(FramesOnRecorder, AllFramesGoInOneCreateAndOneWrite) {
    std::vector<uint8_t> frames(3 * FRAME_SIZE, 0);
    EXPECT_EQ(link_send_frames(frames.data(), static_cast<uint32_t>(frames.size())), 3 * FRAME_SIZE);
    EXPECT_EQ(volume.log, (std::vector<std::string> {"exists CMD.CMD", "create CMD.CMD",
                                                     "write CMD.CMD 0+1536"}));
}

TEST(FrameSealing, EachFrameIsSealedOnItsOwn) {
    std::vector<uint8_t> frames(3 * FRAME_SIZE);
    for (size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<uint8_t>(i * 7);
    link_seal_frames(frames.data(), static_cast<uint32_t>(frames.size()));
    std::vector<uint8_t> first = frames;
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(frames[k * FRAME_SIZE], FRAME_SYNC);
        uint16_t crc = crc16_xmodem(&frames[k * FRAME_SIZE], 510);
        EXPECT_EQ(frames[k * FRAME_SIZE + 510], crc >> 8);
        EXPECT_EQ(frames[k * FRAME_SIZE + 511], crc & 0xFF);
    }

    frames[FRAME_SIZE + 100] ^= 0x01;
    link_seal_frames(frames.data(), static_cast<uint32_t>(frames.size()));
    std::vector<size_t> changed;
    for (size_t i = 0; i < frames.size(); ++i)
        if (frames[i] != first[i]) changed.push_back(i);
    // The byte itself and frame 2's two CRC bytes; frames 1 and 3 stay as they were.
    EXPECT_EQ(changed, (std::vector<size_t> {FRAME_SIZE + 100, FRAME_SIZE + 510, FRAME_SIZE + 511}));
}

TEST_F(FramesOnRecorder, NoFramesCreatesAnEmptyCommandFile) {
    uint8_t unused[FRAME_SIZE] = {};
    EXPECT_EQ(link_send_frames(unused, 0), 0u);
    EXPECT_EQ(volume.log, (std::vector<std::string> {"exists CMD.CMD", "create CMD.CMD"}));
    EXPECT_FALSE(link_failed_since_mark()) << "nothing was asked to be written";
}

TEST(FramesOnSimReader, VanishedDriveGivesZeroEverywhere) {
    AttachedReader attached;
    attached.reader.vanished = true;
    drive_letter = attached.letter();
    mark_link_failures();
    uint8_t frame[FRAME_SIZE] = {};
    uint8_t reply[1024] = {};
    EXPECT_NO_THROW({
        EXPECT_EQ(link_send_frames(frame, FRAME_SIZE), 0u);
        EXPECT_EQ(link_read_reply(0, reply, sizeof reply), 0u);
        EXPECT_EQ(fw_begin_update(), 0u);
        EXPECT_EQ(bus_read_byte(0x002400), 0);
        EXPECT_EQ(link_probe_drive(attached.letter(), nullptr), 0);
    });
    EXPECT_TRUE(link_failed_since_mark());
    EXPECT_EQ(attached.reader.counters.frames, 0u);

    // No drive at all at the letter.
    drive_letter = 'Q';
    EXPECT_EQ(link_send_frames(frame, FRAME_SIZE), 0u);
    EXPECT_EQ(link_read_reply(0, reply, sizeof reply), 0u);
}

TEST(FramesOnSimReader, FramesWithABadSealAreNotExecuted) {
    struct Case {
        const char* what;
        std::function<void(uint8_t*)> spoil;  // applied to the sealed middle frame
        bool executed;                        // whether the middle frame took effect
    };
    const Case cases[] = {
        {"intact frame", [](uint8_t*) {}, true},
        {"CRC high byte wrong", [](uint8_t* f) { f[510] ^= 0x01; }, false},
        {"CRC low byte wrong", [](uint8_t* f) { f[511] ^= 0x80; }, false},
        {"data changed after sealing", [](uint8_t* f) { f[7] ^= 0x10; }, false},
        {"wrong sync byte, CRC taken over it",
         [](uint8_t* f) {
             f[0] = 0x00;
             uint16_t crc = crc16_xmodem(f, 510);
             f[510] = static_cast<uint8_t>(crc >> 8);
             f[511] = static_cast<uint8_t>(crc);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AttachedReader attached;
        drive_letter = attached.letter();
        // Three SRAM byte writes; the middle one is spoiled.
        std::vector<uint8_t> frames(3 * FRAME_SIZE, 0);
        for (int k = 0; k < 3; ++k) {
            uint8_t* f = &frames[k * FRAME_SIZE];
            f[1] = 0x0F;
            f[2] = 0x03;
            f[3] = static_cast<uint8_t>(k);
            f[4] = 0x60;
            f[5] = 0x30;
            f[7] = static_cast<uint8_t>(0x41 + k);
        }
        link_seal_frames(frames.data(), static_cast<uint32_t>(frames.size()));
        c.spoil(&frames[FRAME_SIZE]);
        write_raw_command_file(frames);
        const std::vector<uint8_t>& sram = attached.reader.cassette.sram;
        EXPECT_EQ(sram[0], 0x41);
        EXPECT_EQ(sram[1], c.executed ? 0x42 : 0x00);
        EXPECT_EQ(sram[2], 0x43);
        EXPECT_EQ(attached.reader.counters.rejected_frames, c.executed ? 0u : 1u);
    }
}

namespace {

std::string host_reader_root;

std::vector<HostVolume> scan_host_reader() { return {{"/dev/sdz1", host_reader_root, "KVX", DRIVE_REMOVABLE}}; }

// A reader whose drive is a host folder at D:, for the life of the object.
class HostReaderDrive {
public:
    HostReaderDrive() {
        host_reader_root = dir.dir();
        set_host_volume_scan(scan_host_reader);
        drive_letter = 'D';
    }
    ~HostReaderDrive() { set_host_volume_scan(nullptr); }
    TempDir dir;
};

}  // namespace

// The command file is written without sharing: while another opener holds it
// unshared (a second program at the same reader, mid-write), the write is
// refused and counted as a failed exchange, and the other's bytes stay; once
// it lets go, the frames go out.
TEST(FramesOnHostDrive, CommandFileHeldByAnotherOpenerIsNotWritten) {
    HostReaderDrive drive;
    const std::string command_file = drive.dir.path("CMD.CMD");
    const std::vector<uint8_t> theirs(512, 0xEE);
    write_file(command_file, theirs);
    HANDLE other = CreateFileA("D:\\CMD.CMD", GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    uint8_t frame[FRAME_SIZE] = {0, 0x14, 0x01};
    mark_link_failures();

    EXPECT_EQ(link_send_frames(frame, FRAME_SIZE), 0u);
    EXPECT_TRUE(link_failed_since_mark());
    EXPECT_EQ(read_file(command_file), theirs);

    CloseHandle(other);
    mark_link_failures();
    EXPECT_EQ(link_send_frames(frame, FRAME_SIZE), FRAME_SIZE);
    EXPECT_FALSE(link_failed_since_mark());
    EXPECT_EQ(read_file(command_file), std::vector<uint8_t>(frame, frame + FRAME_SIZE));
}
