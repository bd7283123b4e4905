// The reader firmware update: the firmware-bank frames on the wire, the
// stand-in image against the simulated reader, the update job end to end
// with the stand-in given, and the update of a program given no firmware.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "jobs/fw_image.h"
#include "link/reader_link.h"
#include "sim/firmware_images.h"
#include "sim/stand_in_firmware.h"
#include "support/sim_fixture.h"
#include "tools/fw_image_source.h"

namespace {

const CarriedFirmware& stand_in = stand_in_firmware;


std::vector<uint8_t> stored_image() {
    return std::vector<uint8_t>(stand_in.fw_image, stand_in.fw_image + FW_IMAGE_SIZE);
}

// A simulated reader behind a volume that can step in on its traffic: run a
// hook after the first identity read (the run's own search), and replace
// the answer at the start of the reply file.
class HookedReader : public Volume {
public:
    explicit HookedReader(char letter = 'F') : letter_(letter) {
        attach_volume(letter_, this, DRIVE_REMOVABLE, "KVX");
    }
    ~HookedReader() override { detach_volume(letter_); }
    HookedReader(const HookedReader&) = delete;
    HookedReader& operator=(const HookedReader&) = delete;

    SimReader reader;
    std::function<void(SimReader&)> after_first_identity_read;
    std::vector<uint8_t> reply_override;  // bytes that replace the answer at offset 0

    bool exists(const std::string& name) override { return reader.exists(name); }
    bool create(const std::string& name) override { return reader.create(name); }
    uint32_t write(const std::string& name, uint32_t offset, const uint8_t* data, uint32_t length) override {
        return reader.write(name, offset, data, length);
    }
    uint32_t read(const std::string& name, uint32_t offset, uint8_t* buffer, uint32_t length) override {
        uint32_t n = reader.read(name, offset, buffer, length);
        if (offset == 0 && n && !reply_override.empty())
            memcpy(buffer, reply_override.data(), std::min<size_t>(n, reply_override.size()));
        if (offset >= SimReader::IDENTITY_OFFSET && ++identity_reads_ == 1 && after_first_identity_read)
            after_first_identity_read(reader);
        return n;
    }

private:
    char letter_;
    int identity_reads_ = 0;
};

uint32_t get32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// One frame of group 0xF0 as text: the command word and its argument.
std::string describe(const uint8_t* f) {
    char text[32];
    uint16_t word = static_cast<uint16_t>(f[1] | f[2] << 8);
    if (word == CMD_READER_BOOT_MODE)
        snprintf(text, sizeof text, "%04X mode %u", word, f[4]);
    else if (word == CMD_FW_BANK_ERASE || word == CMD_FW_BANK_CHECKSUM || word == CMD_FW_WRITE)
        snprintf(text, sizeof text, "%04X %08X", word, get32(f + 3));
    else
        snprintf(text, sizeof text, "%04X", word);
    return text;
}

std::vector<std::string> traffic(const SimReader& reader) {
    std::vector<std::string> out;
    for (const auto& f : reader.frames()) out.push_back(describe(f.data()));
    return out;
}

std::string frame_text(uint16_t word, uint32_t address) {
    uint8_t f[FRAME_SIZE] = {};
    f[1] = static_cast<uint8_t>(word);
    f[2] = static_cast<uint8_t>(word >> 8);
    for (int i = 0; i < 4; ++i) f[3 + i] = static_cast<uint8_t>(address >> (8 * i));
    return describe(f);
}

const std::vector<std::string> kBootChecks = {"E2F0 08000000", "E2F0 08000400", "E2F0 08000800",
                                              "E2F0 08000C00"};
const std::vector<std::string> kRestartToBootloader = {"07F0 mode 1", "FFF0"};
const std::vector<std::string> kRestartToApplication = {"07F0 mode 0", "FFF0"};

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The frames that rewrite bank j: checksum, erase, four firmware frames, checksum.
std::vector<std::string> rewrite_bank(int j) {
    uint32_t a = FW_APP_BASE + j * FW_BANK_SIZE;
    std::vector<std::string> out = {frame_text(CMD_FW_BANK_CHECKSUM, a), frame_text(CMD_FW_BANK_ERASE, a)};
    for (uint32_t k = 0; k < 4; ++k) out.push_back(frame_text(CMD_FW_WRITE, a + k * 256));
    out.push_back(frame_text(CMD_FW_BANK_CHECKSUM, a));
    return out;
}

// Begin, the erase of the lowest bank, then the banks from `from` down to
// `to`, each rewritten when `rewritten(j)` and only checked otherwise.
std::vector<std::string> bank_loop(int from, int to, const std::function<bool(int)>& rewritten) {
    std::vector<std::string> out = {"0AF0", frame_text(CMD_FW_BANK_ERASE, FW_APP_BASE)};
    for (int j = from; j >= to; --j) {
        if (rewritten(j)) {
            auto r = rewrite_bank(j);
            out.insert(out.end(), r.begin(), r.end());
        } else {
            out.push_back(frame_text(CMD_FW_BANK_CHECKSUM, FW_APP_BASE + j * FW_BANK_SIZE));
        }
    }
    return out;
}

std::vector<uint8_t> sent_image() {
    std::vector<uint8_t> image = stored_image();
    fw_image_turn(image.data(), FW_IMAGE_SIZE);
    return image;
}

std::vector<uint8_t> bank_of(const std::vector<uint8_t>& image, int j) {
    return std::vector<uint8_t>(image.begin() + j * FW_BANK_SIZE, image.begin() + (j + 1) * FW_BANK_SIZE);
}

std::string read_text(const std::string& path) {
    std::vector<uint8_t> bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

std::string source_dir() {
    std::string here = __FILE__;
    return here.substr(0, here.rfind("/tests/"));
}

}  // namespace

// ---- Firmware-bank frames ---------------------------------------------------

struct SingleFrameCase {
    const char* name;                       // what the case shows
    std::function<void()> send;             // the link call
    std::vector<uint8_t> head;              // bytes 0.. of the frame; every other byte up to 509 is 0
    uint8_t crc_high, crc_low;              // bytes 510 and 511
    bool reads_reply;                       // followed by one read of the reply at offset 0
};

TEST(FirmwareBankFrames, SingleFramesByteForByte) {
    const std::vector<SingleFrameCase> cases = {
        // boot mode 1: the bootloader at the next restart
        {"boot mode 1", [] { reader_boot_mode(1); }, {0x5A, 0xF0, 0x07, 0x00, 0x01}, 0x09, 0x71, false},
        // boot mode 0: the application at the next restart
        {"boot mode 0", [] { reader_boot_mode(0); }, {0x5A, 0xF0, 0x07, 0x00, 0x00}, 0xB3, 0x12, false},
        // restart: no arguments
        {"restart", [] { reader_restart(); }, {0x5A, 0xF0, 0xFF}, 0x76, 0x5B, false},
        // bank erase: the address in bytes 3-6, low byte first
        {"erase", [] { fw_bank_erase(0x08004000); }, {0x5A, 0xF0, 0xE0, 0x00, 0x40, 0x00, 0x08}, 0x44, 0x8C, false},
        // bank checksum: the address, then a read of the reply
        {"checksum", [] { fw_bank_checksum(0x08000400); }, {0x5A, 0xF0, 0xE2, 0x00, 0x04, 0x00, 0x08}, 0x9A, 0x09, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AttachedReader attached;
        ASSERT_EQ(link_find_reader(0, nullptr), 1);
        attached.reader.clear_trace();
        c.send();
        const auto& trace = attached.reader.trace;
        ASSERT_EQ(trace.size(), c.reads_reply ? 2u : 1u);
        ASSERT_EQ(trace[0].kind, SimReader::Exchange::CommandWrite);
        ASSERT_EQ(trace[0].bytes.size(), FRAME_SIZE);
        std::vector<uint8_t> expected(FRAME_SIZE, 0);
        std::copy(c.head.begin(), c.head.end(), expected.begin());
        expected[510] = c.crc_high;
        expected[511] = c.crc_low;
        EXPECT_EQ(trace[0].bytes, expected);
        if (c.reads_reply) {
            EXPECT_EQ(trace[1].kind, SimReader::Exchange::ReplyRead);
            EXPECT_EQ(trace[1].offset, 0u);
        }
        EXPECT_EQ(attached.reader.counters.rejected_frames, 0u);
    }
}

TEST(FirmwareBankFrames, ChecksumIsTheTwoReplyBytesLowFirst) {
    struct Case {
        std::vector<uint8_t> reply;  // the first reply bytes
        uint16_t expected;
    };
    const std::vector<Case> cases = {
        {{0x34, 0x12, 0xAB, 0xCD}, 0x1234},  // only two bytes count, low byte first
        {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFF},  // nothing above bit 15
        {{0x00, 0x00}, 0x0000},
    };
    for (const auto& c : cases) {
        HookedReader hooked;
        ASSERT_EQ(link_find_reader(0, nullptr), 1);
        hooked.reply_override = c.reply;
        EXPECT_EQ(fw_bank_checksum(0x08000400), c.expected);
    }
}

TEST(FirmwareBankFrames, UnreadableChecksumIsZero) {
    AttachedReader attached;
    install_bootloader(attached.reader.firmware, BOOTLOADER_GEN301);
    ASSERT_EQ(link_find_reader(0, nullptr), 1);
    ASSERT_NE(fw_bank_checksum(FW_BOOT_BASE), 0);
    attached.reader.fail_reply_reads = true;
    EXPECT_EQ(fw_bank_checksum(FW_BOOT_BASE), 0);
}

struct WriteBlockCase {
    const char* name;
    uint32_t address;
    uint32_t length;
    std::vector<uint16_t> chunks;  // chunk length of each frame
};

TEST(FirmwareBankFrames, WriteBlockSendsAllFramesInOneWrite) {
    const std::vector<WriteBlockCase> cases = {
        // one bank: four full frames, 2048 bytes in one write
        {"bank", 0x0800CC00, 1024, {256, 256, 256, 256}},
        // a started 256 bytes takes a frame of its own, zero after its data
        {"300 bytes", 0x08004000, 300, {256, 44}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AttachedReader attached;
        ASSERT_EQ(link_find_reader(0, nullptr), 1);
        attached.reader.clear_trace();
        std::vector<uint8_t> data(c.length);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);

        EXPECT_EQ(fw_write_block(c.address, data.data(), c.length), c.chunks.size() * FRAME_SIZE);
        const auto& trace = attached.reader.trace;
        ASSERT_EQ(trace.size(), 1u);
        ASSERT_EQ(trace[0].frame_count(), c.chunks.size());
        ASSERT_EQ(trace[0].bytes.size(), c.chunks.size() * FRAME_SIZE);
        for (size_t j = 0; j < c.chunks.size(); ++j) {
            SCOPED_TRACE(j);
            const uint8_t* f = trace[0].frame(j);
            std::vector<uint8_t> expected(FRAME_SIZE, 0);
            expected[0] = 0x5A;
            expected[1] = 0xF0;
            expected[2] = 0xE4;
            uint32_t a = c.address + static_cast<uint32_t>(j) * 256;
            for (int i = 0; i < 4; ++i) expected[3 + i] = static_cast<uint8_t>(a >> (8 * i));
            expected[7] = static_cast<uint8_t>(c.chunks[j]);
            expected[8] = static_cast<uint8_t>(c.chunks[j] >> 8);
            std::copy_n(data.begin() + j * 256, c.chunks[j], expected.begin() + 12);
            uint16_t crc = crc16_xmodem(expected.data(), 510);
            expected[510] = static_cast<uint8_t>(crc >> 8);
            expected[511] = static_cast<uint8_t>(crc);
            EXPECT_EQ(std::vector<uint8_t>(f, f + FRAME_SIZE), expected);
        }
        // The simulated reader checks every CRC with its own bitwise routine.
        EXPECT_EQ(attached.reader.counters.rejected_frames, 0u);
    }
}

TEST(FirmwareBankFrames, BeginAndWriteReportWhatWasWritten) {
    AttachedReader attached;
    ASSERT_EQ(link_find_reader(0, nullptr), 1);
    EXPECT_EQ(fw_begin_update(), 512u);
    attached.reader.vanished = true;
    uint8_t bank[FW_BANK_SIZE] = {};
    EXPECT_EQ(fw_begin_update(), 0u);
    EXPECT_EQ(fw_write_block(FW_APP_BASE, bank, FW_BANK_SIZE), 0u);
}

// ---- The stand-in firmware --------------------------------------------------

TEST(StandInFirmware, CommittedSourceIsWhatTheGeneratorWrites) {
    EXPECT_TRUE(read_text(source_dir() + "/sim/stand_in_firmware.cpp") == fw_image_source())
        << "sim/stand_in_firmware.cpp is stale: run build/gen_fw_image sim/stand_in_firmware.cpp";
}

TEST(StandInFirmware, StoredFormTurnsIntoTheSimulatedApplicationAndBack) {
    const std::vector<uint8_t> stored = stored_image();
    const std::vector<uint8_t> sent = sent_image();
    EXPECT_EQ(sent, build_app_image(stand_in.fw_image_name));
    EXPECT_EQ(app_image_name(sent), "GEN_KVX38_FW316");
    EXPECT_NE(stored, sent);
    EXPECT_EQ(app_image_name(stored), "");  // the stored form runs nowhere
    std::vector<uint8_t> back = sent;
    fw_image_turn(back.data(), FW_IMAGE_SIZE);
    EXPECT_EQ(back, stored);
    EXPECT_STREQ(stand_in.fw_image_name, "GEN_KVX38_FW316");
}

TEST(StandInFirmware, TablesMatchWhatTheSimulatedReaderAnswers) {
    AttachedReader attached;
    SimReader& reader = attached.reader;
    ASSERT_EQ(link_find_reader(0, nullptr), 1);
    reader.firmware.app = sent_image();
    for (int j = 0; j < FW_BANK_COUNT; ++j)
        EXPECT_EQ(fw_bank_checksum(FW_APP_BASE + j * FW_BANK_SIZE), stand_in.fw_bank_sums[j]) << "bank " << j;

    struct BootCase {
        int which;
        const uint16_t* table;
    };
    for (const BootCase& c : {BootCase {BOOTLOADER_GEN301, stand_in.boot_sums_a},
                              BootCase {BOOTLOADER_GEN_V2_400, stand_in.boot_sums_b}}) {
        install_bootloader(reader.firmware, c.which);
        for (int i = 0; i < FW_BOOT_BANK_COUNT; ++i) {
            EXPECT_EQ(fw_bank_checksum(FW_BOOT_BASE + i * FW_BANK_SIZE), c.table[i]) << c.which << " bank " << i;
            EXPECT_NE(stand_in.boot_sums_a[i], stand_in.boot_sums_b[i]) << "the bootloaders are told apart at every bank";
        }
    }

    // An erased bank, where a failed write leaves one, never passes for a bank of the image.
    const uint16_t erased = reader_bank_checksum(std::vector<uint8_t>(FW_BANK_SIZE, 0xFF).data(), FW_BANK_SIZE);
    for (int j = 0; j < FW_BANK_COUNT; ++j) EXPECT_NE(stand_in.fw_bank_sums[j], erased) << "bank " << j;

    // Restarted into the application, the reader runs the carried firmware.
    reader_boot_mode(0);
    reader_restart();
    EXPECT_EQ(reader.identity(), "GEN_KVX38_FW316");
}

// ---- The simulated reader's firmware side -----------------------------------

TEST(SimulatedReaderFirmware, OnlyTheBootloaderAfterBeginErasesAndWrites) {
    AttachedReader attached;
    SimReader& reader = attached.reader;
    install_stock_firmware(reader, BOOTLOADER_GEN301, "GEN_KVX38_FW313");
    ASSERT_EQ(link_find_reader(0, nullptr), 1);
    const std::vector<uint8_t> before = reader.firmware.app;
    const std::vector<uint8_t> boot = reader.firmware.boot;
    std::vector<uint8_t> zeros(FW_BANK_SIZE, 0);

    // The application takes no firmware commands, not even after begin.
    fw_begin_update();
    fw_bank_erase(FW_APP_BASE);
    fw_write_block(FW_APP_BASE, zeros.data(), FW_BANK_SIZE);
    EXPECT_EQ(reader.firmware.app, before);

    // The bootloader, before begin: nothing either.
    reader_boot_mode(1);
    reader_restart();
    EXPECT_EQ(reader.identity(), "BOOT_GEN301");
    fw_bank_erase(FW_APP_BASE);
    EXPECT_EQ(reader.firmware.app, before);

    // After begin it erases and writes application banks, never its own.
    fw_begin_update();
    fw_bank_erase(FW_BOOT_BASE);
    fw_write_block(FW_BOOT_BASE, zeros.data(), FW_BANK_SIZE);
    EXPECT_EQ(reader.firmware.boot, boot);
    fw_bank_erase(FW_APP_BASE + FW_BANK_SIZE);
    EXPECT_EQ(bank_of(reader.firmware.app, 1), std::vector<uint8_t>(FW_BANK_SIZE, 0xFF));
    fw_write_block(FW_APP_BASE + FW_BANK_SIZE, zeros.data(), FW_BANK_SIZE);
    EXPECT_EQ(bank_of(reader.firmware.app, 1), zeros);

    // A broken application does not start: the reader goes on with its old one.
    reader_boot_mode(0);
    reader_restart();
    EXPECT_EQ(reader.identity(), "GEN_KVX38_FW313");
}

// ---- The update job ---------------------------------------------------------

namespace {

constexpr const char* kStock = "GEN_KVX38_FW313";

const std::vector<std::string> kReboot = {
    "msg:Try reboot to bootloader please wait....", "msg:System reboot, please wait 5 s....",
    "msg:System reboot....4s",                      "msg:System reboot....3s",
    "msg:System reboot....2s",                      "msg:System reboot....1s",
    "msg:System reboot....0s",
};

std::vector<std::string> opening(const std::string& identity) {
    return {"msg:Device: " + identity, "msg:Start Update firmware.", "msg:Device: " + identity};
}

std::vector<std::string> bank_lines(int from, int to) {
    std::vector<std::string> out;
    for (int j = from; j >= to; --j) out.push_back("msg:Update success for bank: " + std::to_string(j));
    return out;
}

std::vector<std::string> progress_steps(int to, int max) {
    std::vector<std::string> out;
    for (int s = 1; s <= to; ++s) out.push_back(std::to_string(s) + "/" + std::to_string(max));
    return out;
}

void run_bootloader(SimReader& reader, int which, const std::string& name = {}) {
    install_stock_firmware(reader, which, kStock);
    if (!name.empty()) reader.firmware.bootloader_name = name;
    // As if restarted into it: boot mode 1 stays chosen.
    reader.firmware.in_bootloader = true;
    reader.firmware.next_boot_mode = 1;
    reader.set_identity(kStock);  // publishes the bootloader's name
}

void mix_bootloaders(SimReader& reader) {
    // Bank 0 of the first bootloader, the others of the second.
    std::vector<uint8_t> b = bootloader_image(BOOTLOADER_GEN_V2_400);
    std::vector<uint8_t> a = bootloader_image(BOOTLOADER_GEN301);
    std::copy_n(a.begin(), FW_BANK_SIZE, b.begin());
    reader.firmware.boot = b;
}

void unknown_bootloader(SimReader& reader) { reader.firmware.boot[0x200] ^= 0x01; }

// The update job with the stand-in given, as in the demo.
class FirmwareUpdate : public ::testing::Test {
    GivenStandIn given_;
};

struct UpdateCase {
    const char* name;                                 // what the case shows
    std::function<void(HookedReader&)> setup;         // the reader before the run
    std::vector<std::string> lines;                   // every line of the run
    std::vector<std::string> progress;                // every progress pair
    int end;                                          // the end signal
    std::vector<std::string> frames;                  // every frame sent, in order
    std::string identity_after;                       // what the reader shows afterwards
};

}  // namespace

TEST_F(FirmwareUpdate, EndsAsItsTablesSay) {
    auto all = [](int) { return true; };
    const std::vector<UpdateCase> cases = {
        {// gone between the run's search and the update's own
         "reader vanishes", [](HookedReader& h) {
             install_stock_firmware(h.reader, BOOTLOADER_GEN301, kStock);
             h.after_first_identity_read = [](SimReader& r) { r.vanished = true; };
         },
         {"msg:Device: GEN_KVX38_FW313", "msg:Start Update firmware.", "msg:Can not found device Driver."},
         {"1/1"}, 0, {}, kStock},
        {// updated under the run: the update's own search sees the new firmware
         "no need at the second look", [](HookedReader& h) {
             install_stock_firmware(h.reader, BOOTLOADER_GEN301, kStock);
             h.after_first_identity_read = [](SimReader& r) { r.set_identity("GEN_KVX38_FW316"); };
         },
         {"msg:Device: GEN_KVX38_FW313", "msg:Start Update firmware.", "msg:Device: GEN_KVX38_FW316",
          "msg:Device not need update firmware."},
         {"1/1"}, 1, {}, "GEN_KVX38_FW316"},
        {// a kind 'G' firmware that the image does not replace
         "G below FW3", [](HookedReader& h) { install_stock_firmware(h.reader, BOOTLOADER_GEN301, "GEN_KVX38_FW299"); },
         join({opening("GEN_KVX38_FW299"), {"msg:Device not support."}}), {"1/1"}, 0, {}, "GEN_KVX38_FW299"},
        {// a bootloader of neither name
         "other bootloader", [](HookedReader& h) { run_bootloader(h.reader, BOOTLOADER_GEN301, "BOOT_OTHER"); },
         join({opening("BOOT_OTHER"), {"msg:Device not support."}}), {"1/1"}, 0, {}, "BOOT_OTHER"},
        {// names are compared case-sensitively
         "lower-case bootloader", [](HookedReader& h) { run_bootloader(h.reader, BOOTLOADER_GEN301, "BOOT_gen301"); },
         join({opening("BOOT_gen301"), {"msg:Device not support."}}), {"1/1"}, 0, {}, "BOOT_gen301"},
        {// mode 0, a bootloader matching neither table: only the checksums go out
         "application, unknown bootloader", [](HookedReader& h) {
             install_stock_firmware(h.reader, BOOTLOADER_GEN301, kStock);
             unknown_bootloader(h.reader);
         },
         join({opening(kStock), {"msg:Bootloader not support"}}), {"1/1"}, 0, kBootChecks, kStock},
        {// mode 3: c[0] from the first table, the later banks only in the second
         "bootloader, mixed tables", [](HookedReader& h) {
             run_bootloader(h.reader, BOOTLOADER_GEN301);
             mix_bootloaders(h.reader);
         },
         join({opening("BOOT_GEN301"), {"msg:Bootloader not support"}}), {"1/1"}, 0, kBootChecks, "BOOT_GEN301"},
        {// mode 0, the same mix
         "application, mixed tables", [](HookedReader& h) {
             install_stock_firmware(h.reader, BOOTLOADER_GEN301, kStock);
             mix_bootloaders(h.reader);
         },
         join({opening(kStock), {"msg:Bootloader not support"}}), {"1/1"}, 0, kBootChecks, kStock},
        {// the begin command cannot be written: no bank is touched
         "begin fails", [](HookedReader& h) {
             install_stock_firmware(h.reader, BOOTLOADER_GEN301, kStock);
             h.reader.fail_writes_of_word = CMD_FW_BEGIN;
         },
         join({opening(kStock), kReboot, {"msg:Start update firmware.", "msg:Update init error."}}), {"1/1"}, 0,
         join({kBootChecks, kRestartToBootloader}), "BOOT_GEN301"},
        {// mode 3, a bootloader name followed by more bytes: no restart, no countdown
         "bootloader with a suffix", [](HookedReader& h) {
             run_bootloader(h.reader, BOOTLOADER_GEN301, "BOOT_GEN301-r2");
         },
         join({opening("BOOT_GEN301-r2"), {"msg:Start update firmware.", "msg:Updating..."}, bank_lines(35, 0),
               {"msg:Update firmware successful."}}),
         join({progress_steps(36, 36), {"100/100"}}), 1,
         join({kBootChecks, bank_loop(35, 0, all), kRestartToApplication}), "GEN_KVX38_FW316"},
        {// mode 4 goes on though its checksums match neither table
         "V2 bootloader, unknown checksums", [](HookedReader& h) {
             run_bootloader(h.reader, BOOTLOADER_GEN_V2_400);
             unknown_bootloader(h.reader);
         },
         join({opening("BOOT_GEN_V2_400"), {"msg:Start update firmware.", "msg:Updating..."}, bank_lines(35, 0),
               {"msg:Update firmware successful."}}),
         join({progress_steps(36, 36), {"100/100"}}), 1,
         join({kBootChecks, bank_loop(35, 0, all), kRestartToApplication}), "GEN_KVX38_FW316"},
        {// every bank current: only the lowest, erased first, is rewritten
         "all banks current", [](HookedReader& h) {
             run_bootloader(h.reader, BOOTLOADER_GEN_V2_400);
             install_application(h.reader.firmware, "GEN_KVX38_FW316");
         },
         join({opening("BOOT_GEN_V2_400"), {"msg:Start update firmware.", "msg:Updating...",
               "msg:Update success for bank: 0", "msg:Update firmware successful."}}),
         join({progress_steps(36, 36), {"100/100"}}), 1,
         join({kBootChecks, bank_loop(35, 0, [](int j) { return j == 0; }), kRestartToApplication}),
         "GEN_KVX38_FW316"},
        {// mode 0, a full rewrite: bank lines 35 down to 0, progress 1 up to 36
         "full rewrite from the application", [](HookedReader& h) {
             install_stock_firmware(h.reader, BOOTLOADER_GEN301, kStock);
         },
         join({opening(kStock), kReboot, {"msg:Start update firmware.", "msg:Updating..."}, bank_lines(35, 0),
               {"msg:Update firmware successful."}}),
         join({progress_steps(36, 36), {"100/100"}}), 1,
         join({kBootChecks, kRestartToBootloader, bank_loop(35, 0, all), kRestartToApplication}),
         "GEN_KVX38_FW316"},
        {// bank 20 never takes its write: the run stops there, in the bootloader
         "bank 20 fails", [](HookedReader& h) {
             install_stock_firmware(h.reader, BOOTLOADER_GEN301, kStock);
             h.reader.firmware.failing_bank = 20;
         },
         join({opening(kStock), kReboot, {"msg:Start update firmware.", "msg:Updating..."}, bank_lines(35, 21),
               {"msg:Error Write Firmware: 20", "msg:Upgrade firmware failed!"}}),
         join({progress_steps(15, 36), {"1/1"}}), 0,
         join({kBootChecks, kRestartToBootloader, bank_loop(35, 20, all)}), "BOOT_GEN301"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> stored = stored_image();
        HookedReader hooked;
        c.setup(hooked);
        hooked.reader.clear_trace();
        VirtualTime time;
        RunResult r = run_job(JOB_UPDATE, {}, {}, &time.clock);
        EXPECT_EQ(r.lines(), c.lines);
        EXPECT_EQ(r.progress(), c.progress);
        EXPECT_EQ(r.end(), c.end);
        EXPECT_EQ(traffic(hooked.reader), c.frames);
        EXPECT_EQ(hooked.reader.identity(), c.identity_after);
        EXPECT_EQ(hooked.reader.counters.rejected_frames, 0u);
        // Whatever the path, the image is left in its stored form.
        EXPECT_TRUE(stored_image() == stored);
    }
}

TEST_F(FirmwareUpdate, CountdownWaitsOneSecondPerLine) {
    HookedReader hooked;
    install_stock_firmware(hooked.reader, BOOTLOADER_GEN301, kStock);
    VirtualTime time;
    RunResult r = run_job(JOB_UPDATE, {}, {}, &time.clock);
    ASSERT_EQ(r.end(), 1);
    auto at = [&](const std::string& text) {
        for (const auto& e : r.events)
            if (e.text == text) return e.time;
        ADD_FAILURE() << "no " << text;
        return -1;
    };
    // Each wait of 1000 ms costs 1001 readings of the virtual clock.
    int t = at("msg:System reboot, please wait 5 s....");
    for (int k = 4; k >= 0; --k) {
        t += 1001;
        EXPECT_EQ(at("msg:System reboot...." + std::to_string(k) + "s"), t) << k;
    }
    EXPECT_GE(at("msg:Start update firmware.") - at("msg:System reboot, please wait 5 s...."), 5000);
}

TEST_F(FirmwareUpdate, UpdatedReaderRunsTheCarriedFirmware) {
    HookedReader hooked;
    SimReader& reader = hooked.reader;
    install_stock_firmware(reader, BOOTLOADER_GEN301, kStock);
    VirtualTime time;
    ASSERT_EQ(run_job(JOB_UPDATE, {}, {}, &time.clock).end(), 1);
    EXPECT_FALSE(reader.firmware.in_bootloader);
    EXPECT_EQ(reader.firmware.app, sent_image());
    EXPECT_EQ(reader.identity(), "GEN_KVX38_FW316");

    reader.clear_trace();
    RunResult again = run_job(JOB_UPDATE, {}, {}, &time.clock);
    EXPECT_EQ(again.texts(), (std::vector<std::string> {"msg:Device: GEN_KVX38_FW316",
                                                        "ok:Do not need update firmware", "error:1"}));
    EXPECT_TRUE(traffic(reader).empty());
}

TEST_F(FirmwareUpdate, FailedBankLeavesTheRestAndASecondRunFinishes) {
    HookedReader hooked;
    SimReader& reader = hooked.reader;
    install_stock_firmware(reader, BOOTLOADER_GEN301, kStock);
    const std::vector<uint8_t> old_app = reader.firmware.app;
    const std::vector<uint8_t> image = sent_image();
    reader.firmware.failing_bank = 20;
    VirtualTime time;
    ASSERT_EQ(run_job(JOB_UPDATE, {}, {}, &time.clock).end(), 0);

    // Banks above 20 hold the new image, 20 is blank, below it the old
    // application stays, but for the lowest bank, erased at the start.
    for (int j = 21; j < FW_BANK_COUNT; ++j) EXPECT_EQ(bank_of(reader.firmware.app, j), bank_of(image, j)) << j;
    EXPECT_EQ(bank_of(reader.firmware.app, 20), std::vector<uint8_t>(FW_BANK_SIZE, 0xFF));
    for (int j = 1; j < 20; ++j) EXPECT_EQ(bank_of(reader.firmware.app, j), bank_of(old_app, j)) << j;
    EXPECT_EQ(bank_of(reader.firmware.app, 0), std::vector<uint8_t>(FW_BANK_SIZE, 0xFF));
    EXPECT_TRUE(reader.firmware.in_bootloader);

    // The next update in the same program run finds the bootloader, sends
    // only the banks that still differ, from the stored form again.
    reader.firmware.failing_bank = -1;
    reader.clear_trace();
    RunResult r = run_job(JOB_UPDATE, {}, {}, &time.clock);
    EXPECT_EQ(r.lines(), join({opening("BOOT_GEN301"), {"msg:Start update firmware.", "msg:Updating..."},
                               bank_lines(20, 0), {"msg:Update firmware successful."}}));
    EXPECT_EQ(r.end(), 1);
    EXPECT_EQ(traffic(reader), join({kBootChecks, bank_loop(35, 0, [](int j) { return j <= 20; }),
                                     kRestartToApplication}));
    EXPECT_EQ(reader.firmware.app, image);
    EXPECT_EQ(reader.identity(), "GEN_KVX38_FW316");
}

TEST_F(FirmwareUpdate, UnwrittenEndRestartIsNoSuccess) {
    // The closing boot-mode or restart command cannot be written: the reader
    // stays in its bootloader, so the run must not end as a success.
    for (uint16_t word : {CMD_READER_BOOT_MODE, CMD_READER_RESTART}) {
        SCOPED_TRACE(word);
        HookedReader hooked;
        run_bootloader(hooked.reader, BOOTLOADER_GEN301);
        hooked.reader.fail_writes_of_word = word;
        VirtualTime time;
        RunResult r = run_job(JOB_UPDATE, {}, {}, &time.clock);
        ASSERT_FALSE(r.lines().empty());
        EXPECT_TRUE(r.has("err:The reader stopped answering."));
        EXPECT_EQ(r.lines().back(), "msg:Upgrade firmware failed!");
        EXPECT_FALSE(r.has("msg:Update firmware successful.")) << "no success line before the failure";
        EXPECT_EQ(r.end(), 0);
        EXPECT_EQ(hooked.reader.identity(), "BOOT_GEN301");
    }
}

// ---- A program given no firmware (velmora-client) ---------------------------

namespace {

struct NoFirmwareCase {
    const char* name;                          // what the case shows
    std::function<void(HookedReader&)> setup;  // the reader before the run
    std::vector<std::string> lines;            // every line of the run
    int end;                                   // the end signal
};

const char* const kNoFirmware = "msg:This program carries no firmware for this reader.";

}  // namespace

TEST(UpdateGivenNoFirmware, SendsNoReaderACommand) {
    const std::vector<NoFirmwareCase> cases = {
        {// the bootloader whose checks the update does not judge: the one the stand-in would reach
         "V2 bootloader", [](HookedReader& h) { run_bootloader(h.reader, BOOTLOADER_GEN_V2_400); },
         join({opening("BOOT_GEN_V2_400"), {kNoFirmware}}), 0},
        {// the older bootloader, as a failed update leaves it
         "GEN301 bootloader", [](HookedReader& h) { run_bootloader(h.reader, BOOTLOADER_GEN301); },
         join({opening("BOOT_GEN301"), {kNoFirmware}}), 0},
        {// an application that the stand-in would replace
         "application", [](HookedReader& h) { install_stock_firmware(h.reader, BOOTLOADER_GEN301, kStock); },
         join({opening(kStock), {kNoFirmware}}), 0},
        {// an identity that matches no update mode gets the same answer
         "G below FW3", [](HookedReader& h) { install_stock_firmware(h.reader, BOOTLOADER_GEN301, "GEN_KVX38_FW299"); },
         join({opening("GEN_KVX38_FW299"), {kNoFirmware}}), 0},
        {// a reader that needs no update is answered as with firmware given
         "no need at the second look", [](HookedReader& h) {
             install_stock_firmware(h.reader, BOOTLOADER_GEN301, kStock);
             h.after_first_identity_read = [](SimReader& r) { r.set_identity("GEN_KVX38_FW316"); };
         },
         {"msg:Device: GEN_KVX38_FW313", "msg:Start Update firmware.", "msg:Device: GEN_KVX38_FW316",
          "msg:Device not need update firmware."},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HookedReader hooked;
        c.setup(hooked);
        const std::string identity = hooked.reader.identity();
        const std::vector<uint8_t> app = hooked.reader.firmware.app;
        hooked.reader.clear_trace();
        VirtualTime time;
        RunResult r = run_job(JOB_UPDATE, {}, {}, &time.clock);
        EXPECT_EQ(r.lines(), c.lines);
        EXPECT_EQ(r.progress(), (std::vector<std::string> {"1/1"}));
        EXPECT_EQ(r.end(), c.end);
        // Only the two searches' identity reads reached the reader.
        EXPECT_EQ(hooked.reader.counters.command_writes, 0u);
        for (const auto& e : hooked.reader.trace) {
            EXPECT_EQ(e.kind, SimReader::Exchange::ReplyRead);
            EXPECT_EQ(e.offset, SimReader::IDENTITY_OFFSET);
        }
        EXPECT_EQ(hooked.reader.firmware.app, app);
        EXPECT_EQ(hooked.reader.firmware.begin_commands + hooked.reader.firmware.erases, 0);
        if (c.end == 0) {
            EXPECT_EQ(hooked.reader.identity(), identity);
        }
    }
}

#ifdef VELMORA_CLIENT_BINARY
// The stand-in's stored image is data that only a program that links the
// simulator holds; the real program must not hold a byte run of it.
TEST(StandInFirmware, OnlyTheDemoHoldsIt) {
    struct Case {
        const char* path;  // the built program
        bool holds;        // whether the stand-in's image is in it
    };
    const std::vector<uint8_t> image = stored_image();
    for (const Case& c : {Case {VELMORA_CLIENT_BINARY, false}, Case {VELMORA_DEMO_BINARY, true}}) {
        SCOPED_TRACE(c.path);
        const std::vector<uint8_t> program = read_file(c.path);
        ASSERT_FALSE(program.empty());
        for (int bank : {0, 17, FW_BANK_COUNT - 1}) {
            const auto run = image.begin() + bank * FW_BANK_SIZE;
            const auto at = std::search(program.begin(), program.end(),
                                        std::boyer_moore_searcher<std::vector<uint8_t>::const_iterator>(run, run + 64));
            EXPECT_EQ(at != program.end(), c.holds) << "bank " << bank;
        }
    }
}
#endif
