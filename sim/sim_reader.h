// A simulated USB cartridge reader: a Volume whose root holds "CMD.CMD" and
// "K-STREAM.DMP". Every write of the command file is taken frame by frame;
// a frame whose sync byte or CRC-16 is wrong is not executed. Read commands
// leave their answer at offset 0 of the reply file, and the identity stands
// at offset 0x8000. Every exchange is recorded for tests, and faults can be
// injected.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/volume.h"
#include "sim/cassette.h"
#include "sim/reader_firmware.h"

class SimReader : public Volume {
public:
    static constexpr uint32_t REPLY_FILE_SIZE = 0x8800;
    static constexpr uint32_t IDENTITY_OFFSET = 0x8000;

    // One write of the command file, or one read of the reply file.
    struct Exchange {
        enum Kind { CommandWrite, ReplyRead } kind;
        std::vector<uint8_t> bytes;  // a command write: every byte written
        uint32_t offset = 0;         // a reply read: where it started
        uint32_t length = 0;         // bytes written, or bytes asked for
        size_t frame_count() const { return bytes.size() / 512; }
        const uint8_t* frame(size_t i) const { return bytes.data() + i * 512; }
        uint16_t word(size_t i = 0) const { return static_cast<uint16_t>(frame(i)[1] | frame(i)[2] << 8); }
    };

    struct Counters {
        uint64_t command_writes = 0;
        uint64_t frames = 0;
        uint64_t rejected_frames = 0;
        uint64_t reply_reads = 0;
        uint64_t bytes_written = 0;
        uint64_t bytes_read = 0;
        uint64_t exchanges = 0;  // writes and reads that reached the drive, failed ones too
    };

    SimReader();

    SimCassette cassette;
    ReaderFirmware firmware;

    // The 16 identity bytes that the application firmware publishes
    // (shorter text is padded with zeros).
    void set_identity(const std::string& identity);
    std::string identity() const;

    // ---- Volume ----
    bool exists(const std::string& name) override;
    bool create(const std::string& name) override;
    uint32_t write(const std::string& name, uint32_t offset, const uint8_t* data, uint32_t length) override;
    uint32_t read(const std::string& name, uint32_t offset, uint8_t* buffer, uint32_t length) override;

    // ---- Traffic ----
    std::vector<Exchange> trace;
    size_t trace_limit = 200000;  // exchanges kept; the counters go on past it
    Counters counters;
    void clear_trace() { trace.clear(); }
    // All frames received, in order, across every recorded write.
    std::vector<std::array<uint8_t, 512>> frames() const;

    // ---- Faults ----
    bool vanished = false;            // the drive is gone: nothing opens, reads or writes
    bool fail_command_create = false; // the command file cannot be created
    bool fail_reply_reads = false;    // the answer region cannot be read (the identity still can)
    uint32_t short_reply_reads = 0;   // a reply read delivers this many bytes fewer (0: off)
    int vanish_after_frames = -1;     // vanishes once this many more frames were executed
    int fail_writes_of_word = -1;     // a write whose first frame has this word fails
    // One exchange, by its number in counters.exchanges (1 for the first;
    // 0 for none), that goes wrong while the reader itself goes on: a write
    // that is refused whole or a reply read that fails; or a write that
    // takes only the first half of its frames (none of a single frame).
    uint64_t fail_exchange_at = 0;
    // Frames of this word arrive with one bit flipped on the way: their CRC
    // no longer holds, and the reader drops them while the write goes through.
    int garble_frames_of_word = -1;
    uint64_t cut_exchange_at = 0;

private:
    std::vector<uint8_t> reply_;
    std::vector<uint8_t> command_file_;
    bool tracing() const;
    std::array<uint8_t, 512> last_checked_ {};
    bool last_valid_ = false;
    void execute(const uint8_t* frame);
    void publish_identity();
};
