/*
 * Simulates the reader's side of a file-based link: frames written to CMD.CMD are checked and
 * carried out against the cassette or the firmware, and answers are read from K-STREAM.DMP, whose
 * identity field names the running firmware. Test settings inject failed or cut exchanges, refused
 * or garbled frames of one word, failed or short reply reads, and a drive that vanishes after a
 * number of valid frames.
 */
#include "sim/sim_reader.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

// CRC-16/XMODEM of one byte, bit by bit: the reader's own definition, kept
// apart from the link's table so that the two check each other.
uint16_t crc_step(uint16_t crc, uint8_t byte) {
    crc ^= static_cast<uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit)
        crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    return crc;
}

uint16_t frame_crc(const uint8_t* data, size_t length) {
    // Every byte through a table of the bitwise steps: a poll loop of
    // millions of frames stays fast.
    static const std::array<uint16_t, 256> table = [] {
        std::array<uint16_t, 256> t {};
        // Each entry is the CRC of a lone high byte i after eight bitwise steps, so the loop below
        // takes a whole byte per lookup, starting from 0.
        for (unsigned i = 0; i < 256; ++i) t[i] = crc_step(static_cast<uint16_t>(i << 8), 0);
        return t;
    }();
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ table[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

bool same_name(const std::string& a, const char* b) {
    size_t n = strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (toupper(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
}

uint32_t get16(const uint8_t* p) { return p[0] | p[1] << 8; }
uint32_t get24(const uint8_t* p) { return get16(p) | p[2] << 16; }
uint32_t get32(const uint8_t* p) { return get24(p) | static_cast<uint32_t>(p[3]) << 24; }

}  // namespace

SimReader::SimReader() : reply_(REPLY_FILE_SIZE, 0) {
    set_identity("GEN_KVX38_FW313");
}

void SimReader::set_identity(const std::string& identity) {
    firmware.set_application_identity(identity);
    publish_identity();
}

std::string SimReader::identity() const {
    const char* p = reinterpret_cast<const char*>(reply_.data() + IDENTITY_OFFSET);
    // Up to the first NUL; a 16-character identity fills the field with no terminator.
    return std::string(p, strnlen(p, 16));
}

void SimReader::publish_identity() {
    std::string id = firmware.current_identity();
    uint8_t* p = reply_.data() + IDENTITY_OFFSET;
    memset(p, 0, 16);
    // Cleared first so that a shorter identity leaves no tail of a longer one; anything past 16
    // characters is cut.
    memcpy(p, id.data(), std::min<size_t>(16, id.size()));
}

bool SimReader::exists(const std::string& name) {
    if (vanished) return false;
    return same_name(name, "CMD.CMD") || same_name(name, "K-STREAM.DMP");
}

bool SimReader::create(const std::string& name) {
    if (vanished) return false;
    if (!same_name(name, "CMD.CMD")) return false;  // the reply file is the reader's own
    if (fail_command_create) return false;
    command_file_.clear();
    return true;
}

bool SimReader::tracing() const { return trace.size() < trace_limit; }

uint32_t SimReader::write(const std::string& name, uint32_t offset, const uint8_t* data, uint32_t length) {
    if (vanished || !same_name(name, "CMD.CMD") || length == 0) return 0;
    // Writes and reply reads share one exchange count, taken before any injected failure, so a
    // failed exchange still uses up its number.
    const uint64_t number = ++counters.exchanges;
    if (number == fail_exchange_at) return 0;
    // Keeps half the whole frames, rounded down: 5 frames (2560 bytes) become 2 (1024 bytes); a
    // single frame becomes 0 and the write fails.
    if (number == cut_exchange_at) length = length / 512 / 2 * 512;
    if (length == 0) return 0;
    if (fail_writes_of_word >= 0 && length >= 3 &&
        static_cast<int>(get16(data + 1)) == fail_writes_of_word)
        return 0;
    ++counters.command_writes;
    counters.bytes_written += length;
    if (tracing())
        trace.push_back({Exchange::CommandWrite, std::vector<uint8_t>(data, data + length), offset, length});
    if (command_file_.size() < offset + length) command_file_.resize(offset + length);
    memcpy(command_file_.data() + offset, data, length);
    // The reader takes the frames of each write in their order. A drive that
    // goes in the middle of a write has taken only the frames before it.
    uint32_t k = 0;
    // A tail shorter than 512 bytes is stored but never carried out, and the write still reports
    // its full length.
    for (; k + 512 <= length; k += 512) {
        // execute may set vanished after the frame before, so the bytes of the frames taken so far
        // are returned.
        if (vanished) return k;
        if (static_cast<int>(get16(data + k + 1)) == garble_frames_of_word) {
            std::array<uint8_t, 512> garbled;
            memcpy(garbled.data(), data + k, 512);
            // Byte 100 lies inside the 510 bytes the CRC covers, so the copy fails the check; the
            // trace and the command file keep the original.
            garbled[100] ^= 0x01;
            execute(garbled.data());
        } else {
            execute(data + k);
        }
    }
    return length;
}

uint32_t SimReader::read(const std::string& name, uint32_t offset, uint8_t* buffer, uint32_t length) {
    if (vanished || !same_name(name, "K-STREAM.DMP")) return 0;
    if (++counters.exchanges == fail_exchange_at) return 0;
    // Only reads below the identity field fail, so the identity still reads back.
    if (fail_reply_reads && offset < IDENTITY_OFFSET) return 0;
    ++counters.reply_reads;
    if (tracing()) trace.push_back({Exchange::ReplyRead, {}, offset, length});
    if (offset >= REPLY_FILE_SIZE) return 0;
    uint32_t n = std::min<uint32_t>(length, REPLY_FILE_SIZE - offset);
    if (short_reply_reads && offset < IDENTITY_OFFSET)
        n = n > short_reply_reads ? n - short_reply_reads : 1;
    memcpy(buffer, reply_.data() + offset, n);
    counters.bytes_read += n;
    return n;
}

std::vector<std::array<uint8_t, 512>> SimReader::frames() const {
    // Only traced writes appear, so frames sent after the trace reached trace_limit are missing.
    std::vector<std::array<uint8_t, 512>> out;
    for (const Exchange& e : trace) {
        if (e.kind != Exchange::CommandWrite) continue;
        for (size_t i = 0; i < e.frame_count(); ++i) {
            std::array<uint8_t, 512> f;
            memcpy(f.data(), e.frame(i), 512);
            out.push_back(f);
        }
    }
    return out;
}

void SimReader::execute(const uint8_t* f) {
    ++counters.frames;
    // A frame equal to the last one checked has the same verdict; status
    // polls repeat one frame millions of times.
    if (memcmp(f, last_checked_.data(), 512) != 0) {
        uint16_t crc = frame_crc(f, 510);
        // The CRC sits high byte first at 510 and 511, unlike the little-endian fields.
        last_valid_ = f[0] == 0x5A && f[510] == (crc >> 8) && f[511] == (crc & 0xFF);
        memcpy(last_checked_.data(), f, 512);
    }
    if (!last_valid_) {
        ++counters.rejected_frames;
        // Returning here skips the vanish countdown, so only valid frames count towards
        // vanish_after_frames.
        return;
    }
    uint16_t word = static_cast<uint16_t>(get16(f + 1));
    uint8_t* reply = reply_.data();
    switch (word) {
    case 0x020F: {  // read at a 24-bit address
        // Results land at the start of the reply file; bytes past n keep the previous answer.
        uint32_t address = get24(f + 3), n = std::min<uint32_t>(get16(f + 6), 8192);
        for (uint32_t i = 0; i < n; ++i) reply[i] = cassette.read(address + i);
        break;
    }
    case 0x030F:
        cassette.write(get24(f + 3), f[7]);
        break;
    case 0x090F: {  // read at a 32-bit address
        uint32_t address = get32(f + 4), n = std::min<uint32_t>(get32(f + 8), 8192);
        for (uint32_t i = 0; i < n; ++i) reply[i] = cassette.read(address + i);
        break;
    }
    case 0x0A0F: {
        uint32_t address = get32(f + 4), n = std::min<uint32_t>(get32(f + 8), 498);
        for (uint32_t i = 0; i < n; ++i) cassette.write(address + i, f[12 + i]);
        break;
    }
    case 0x0114:
        cassette.bus_init();
        break;
    case 0x0314: {  // read by bank and offset
        // Bank byte f[4] over a 16-bit offset: bank 0x30, offset 0x6000 gives 0x306000, the first
        // SRAM byte.
        uint32_t address = static_cast<uint32_t>(f[4]) << 16 | get16(f + 6);
        uint32_t n = std::min<uint32_t>(get16(f + 8), 8192);
        for (uint32_t i = 0; i < n; ++i) reply[i] = cassette.read(address + i);
        break;
    }
    case 0x0514: {
        uint32_t address = static_cast<uint32_t>(f[4]) << 16 | get16(f + 6);
        cassette.program(f[3], address, f + 12, std::min<uint32_t>(get16(f + 8), 384));
        break;
    }
    case 0x0614: {
        uint32_t address = static_cast<uint32_t>(f[4]) << 16 | get16(f + 6);
        cassette.write_block(f[3], address, f + 12, std::min<uint32_t>(get16(f + 8), 256));
        break;
    }
    case 0x0714:
        reply[0] = cassette.status(f[3]);
        break;
    default:
        // Any other word whose low byte is 0xF0 goes to the firmware; every other word does
        // nothing.
        if ((word & 0xFF) == 0xF0) {
            if (firmware.execute(f, reply)) publish_identity();
        }
        break;
    }
    if (vanish_after_frames > 0 && --vanish_after_frames == 0) vanished = true;
}
