// Reading the traffic between the link and a reader: the frames of each
// command-file write decoded into short texts, a volume that records every
// open, read and write and answers reply reads from a script, and checks of
// a frame's bytes.
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link/reader_link.h"
#include "platform/volume.h"
#include "sim/sim_reader.h"
#include "support/sim_fixture.h"

using Exchange = SimReader::Exchange;

// One text per frame and per reply read, in order:
//   "write 002400=09", "read 002400+1", "read-fast C07FC0+12", "status C0",
//   "program C0:C0:0000+384", "block D0:D0:FF00+256", "read-long 00306000+8192",
//   "write-long 00306000+498", "init", "word XXXX" for any other word,
//   and "reply 0+1024" for a read of the reply file at offset 0 of 1024 bytes.
std::vector<std::string> describe(const std::vector<Exchange>& trace);
// Only the frames' texts, without the reply reads.
std::vector<std::string> describe_frames(const std::vector<Exchange>& trace);

// Compares bytes 0-511 of `frame` with `head` followed by zeros up to byte
// 509 and the two CRC bytes; an empty string when they agree.
std::string frame_mismatch(const uint8_t* frame, std::initializer_list<uint8_t> head, uint8_t crc_high,
                           uint8_t crc_low);

// A volume that keeps a log of what the platform calls asked of it. Its
// reply file is `reply`: zeros with `identity` at 0x8000, unless a test
// fills it otherwise; each read below 0x8000 first takes the next byte of
// `answers`, while there is one, into byte 0.
class RecordingVolume : public Volume {
public:
    explicit RecordingVolume(const std::string& identity = "SFC_KVX38_FW307");
    bool has_reply_file = true;
    std::vector<uint8_t> reply;
    std::deque<uint8_t> answers;
    uint32_t deliver_short = 0;  // a read delivers this many bytes fewer

    // "exists NAME", "create NAME", "read NAME OFFSET+LENGTH" (hex offset,
    // decimal length), "write NAME OFFSET+LENGTH".
    std::vector<std::string> log;
    // The same traffic in the form that describe() reads.
    std::vector<Exchange> trace;

    bool exists(const std::string& name) override;
    bool create(const std::string& name) override;
    uint32_t write(const std::string& name, uint32_t offset, const uint8_t* data, uint32_t length) override;
    uint32_t read(const std::string& name, uint32_t offset, uint8_t* buffer, uint32_t length) override;
};

// A volume attached at a letter for the life of the object.
class AttachedVolume {
public:
    AttachedVolume(char letter, Volume* volume, unsigned drive_type) : letter_(letter) {
        attach_volume(letter, volume, drive_type, "TEST");
    }
    ~AttachedVolume() { detach_volume(letter_); }
    AttachedVolume(const AttachedVolume&) = delete;
    AttachedVolume& operator=(const AttachedVolume&) = delete;

private:
    char letter_;
};

// The link talking to a simulated reader at F:, with no failure recorded yet.
class LinkOnSimReader : public ::testing::Test {
protected:
    void SetUp() override {
        drive_letter = attached.letter();
        mark_link_failures();
    }
    SimReader& reader() { return attached.reader; }
    SimCassette& cassette() { return attached.reader.cassette; }
    std::vector<std::string> traffic() const { return describe(attached.reader.trace); }
    std::vector<std::string> frames() const { return describe_frames(attached.reader.trace); }
    AttachedReader attached;
};
