/*
 * Turns recorded exchanges into readable lines and records a reader's volume calls in tests. A
 * command frame is described by the word in its bytes 1 and 2, with its fields read little-endian.
 * RecordingVolume logs each call, keeps writes and reply reads in trace, and serves reads of
 * K-STREAM.DMP from its reply buffer.
 */
#include "support/traffic.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Little-endian, so get16 of bytes 34 12 gives 0x1234; get24 and get32 add the next bytes above.
uint32_t get16(const uint8_t* p) { return p[0] | p[1] << 8; }
uint32_t get24(const uint8_t* p) { return get16(p) | p[2] << 16; }
uint32_t get32(const uint8_t* p) { return get24(p) | static_cast<uint32_t>(p[3]) << 24; }

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    // vsnprintf cuts off text longer than 95 characters.
    char text[96];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

std::string describe_frame(const uint8_t* f) {
    uint16_t word = static_cast<uint16_t>(get16(f + 1));
    switch (word) {
    case 0x020F: return format("read %06X+%u", get24(f + 3), get16(f + 6));
    case 0x030F: return format("write %06X=%02X", get24(f + 3), f[7]);
    case 0x090F: return format("read-long %08X+%u", get32(f + 4), get32(f + 8));
    case 0x0A0F: return format("write-long %08X+%u", get32(f + 4), get32(f + 8));
    case 0x0114: return "init";
    case 0x0314: return format("read-fast %02X%04X+%u", f[4], get16(f + 6), get16(f + 8));
    case 0x0514: return format("program %02X:%02X:%04X+%u", f[3], f[4], get16(f + 6), get16(f + 8));
    case 0x0614: return format("block %02X:%02X:%04X+%u", f[3], f[4], get16(f + 6), get16(f + 8));
    case 0x0714: return format("status %02X", f[3]);
    // A word not listed comes out as "word" and its hex value.
    default: return format("word %04X", word);
    }
}

std::vector<std::string> describe_trace(const std::vector<Exchange>& trace, bool with_replies) {
    std::vector<std::string> out;
    for (const Exchange& e : trace) {
        // Reply reads give a line only when asked for; every other exchange gives a line per frame
        // it holds.
        if (e.kind == Exchange::ReplyRead) {
            if (with_replies) out.push_back(format("reply %X+%u", e.offset, e.length));
            continue;
        }
        for (size_t i = 0; i < e.frame_count(); ++i) out.push_back(describe_frame(e.frame(i)));
    }
    return out;
}

}  // namespace

std::vector<std::string> describe(const std::vector<Exchange>& trace) { return describe_trace(trace, true); }
std::vector<std::string> describe_frames(const std::vector<Exchange>& trace) {
    return describe_trace(trace, false);
}

std::string frame_mismatch(const uint8_t* frame, std::initializer_list<uint8_t> head, uint8_t crc_high,
                           uint8_t crc_low) {
    // Every byte outside the head and the last two must be zero.
    uint8_t expected[512] = {};
    std::copy(head.begin(), head.end(), expected);
    expected[510] = crc_high;
    expected[511] = crc_low;
    // Answers the first byte that differs, with both values; empty when all 512 match.
    for (size_t i = 0; i < 512; ++i)
        if (frame[i] != expected[i])
            return format("byte %zu is %02X, expected %02X", i, frame[i], expected[i]);
    return {};
}

RecordingVolume::RecordingVolume(const std::string& identity) : reply(0x8800, 0) {
    // The reply buffer starts all zero, with at most the identity's first 16 bytes at 0x8000.
    std::copy_n(identity.begin(), std::min<size_t>(identity.size(), 16), reply.begin() + 0x8000);
}

bool RecordingVolume::exists(const std::string& name) {
    log.push_back("exists " + name);
    // CMD.CMD always exists; the reply file exists only when has_reply_file is set.
    return name == "CMD.CMD" || (has_reply_file && name == "K-STREAM.DMP");
}

bool RecordingVolume::create(const std::string& name) {
    log.push_back("create " + name);
    return name == "CMD.CMD";
}

uint32_t RecordingVolume::write(const std::string& name, uint32_t offset, const uint8_t* data,
                                uint32_t length) {
    log.push_back(format("write %s %X+%u", name.c_str(), offset, length));
    trace.push_back({Exchange::CommandWrite, std::vector<uint8_t>(data, data + length), offset, length});
    return length;
}

uint32_t RecordingVolume::read(const std::string& name, uint32_t offset, uint8_t* buffer, uint32_t length) {
    log.push_back(format("read %s %X+%u", name.c_str(), offset, length));
    if (name != "K-STREAM.DMP" || !has_reply_file) return 0;
    trace.push_back({Exchange::ReplyRead, {}, offset, length});
    // Each read starting below 0x8000 takes the next queued answer into byte 0 of the reply.
    if (offset < 0x8000 && !answers.empty()) {
        reply[0] = answers.front();
        answers.pop_front();
    }
    if (offset >= reply.size()) return 0;
    uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(reply.size()) - offset);
    // deliver_short fewer bytes are given back, but never fewer than 1: asking for 512 at offset 0
    // with deliver_short 2 gives 510.
    n = n > deliver_short ? n - deliver_short : 1;
    memcpy(buffer, reply.data() + offset, n);
    return n;
}
