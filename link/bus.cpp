// Cartridge bus commands: single reads, block reads and multi-frame writes.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "link/reader_link.h"

namespace {

// Stores the value low byte first: put16(p, 0x1234) writes 0x34 then 0x12. put24 and put32 build
// on it, each adding the next higher byte.
void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put24(uint8_t* p, uint32_t v) {
    put16(p, v);
    p[2] = static_cast<uint8_t>(v >> 16);
}
void put32(uint8_t* p, uint32_t v) {
    put24(p, v);
    p[3] = static_cast<uint8_t>(v >> 24);
}
// The command word goes in frame bytes 1 and 2, so byte 0 and the arguments from byte 3 on stay as
// the caller sets them.
void set_word(uint8_t* frame, uint16_t word) { put16(frame + 1, word); }

// The frame sent and the 1024-byte reply share one buffer, aligned for the
// unbuffered read that lands in it.
struct alignas(4096) SingleBuffer {
    // Each single read takes a 1024-byte reply into these bytes, over the frame that was sent.
    uint8_t bytes[1024];
};

// Sends the first FRAME_SIZE bytes as the command, then reads the reply from offset 0 of the reply
// file into the same bytes and returns the first one. With clear_first, byte 0 is zeroed only
// after the frame has gone, so a read that leaves the buffer untouched yields 0.
uint8_t single_read(SingleBuffer& b, bool clear_first) {
    link_send_frames(b.bytes, FRAME_SIZE);
    if (clear_first) b.bytes[0] = 0;
    link_read_reply(0, b.bytes, sizeof b.bytes);
    return b.bytes[0];
}

// One heap block of whole, zeroed frames for a multi-frame write.
struct FrameBlock {
    // size counts the frames asked for, but calloc gets at least one frame, so zero frames still
    // gives a block whose size is 0. The bytes are null when the allocation fails, which callers
    // check. Zeroed, so unset argument bytes and the unused payload of a short last chunk go out
    // as zeros.
    explicit FrameBlock(uint32_t frames)
        : size(frames * FRAME_SIZE), bytes(static_cast<uint8_t*>(calloc(frames ? frames : 1, FRAME_SIZE))) {}
    ~FrameBlock() { free(bytes); }
    uint32_t size;
    uint8_t* bytes;
};

// Rounds up: a length of 5 with a capacity of 2 needs 3 frames, and a length of 0 needs none.
uint32_t frames_for(uint32_t length, uint32_t capacity) { return (length + capacity - 1) / capacity; }

// Block reads: one frame, cleared once and reused for every chunk.
template <typename SetArguments>
void block_read(uint16_t word, uint32_t address, uint8_t* buffer, uint32_t length, SetArguments set) {
    // A zero length sends no frame.
    if (length == 0) return;
    alignas(16) uint8_t frame[FRAME_SIZE];
    // Cleared once, because each chunk's `set` rewrites the same argument fields.
    memset(frame, 0, sizeof frame);
    set_word(frame, word);
    for (uint32_t done = 0; done < length;) {
        // Each chunk is at most BUS_READ_CHUNK bytes, and the last one is the remainder.
        uint32_t chunk = length - done < BUS_READ_CHUNK ? length - done : BUS_READ_CHUNK;
        set(frame, address, chunk);
        link_send_frames(frame, FRAME_SIZE);
        link_read_reply(0, buffer + done, chunk);
        // The address moves on by the chunk, so the next command asks for the bytes that follow.
        address += chunk;
        done += chunk;
    }
}

}  // namespace

uint8_t bus_read_byte(uint32_t address) {
    SingleBuffer b {};
    set_word(b.bytes, CMD_BUS_READ);
    // The 24-bit address goes in bytes 3 to 5 and the count of 1 in bytes 6 and 7.
    put24(b.bytes + 3, address);
    put16(b.bytes + 6, 1);
    return single_read(b, true);
}

void bus_read_block(uint32_t address, uint8_t* buffer, uint32_t length) {
    block_read(CMD_BUS_READ, address, buffer, length, [](uint8_t* f, uint32_t a, uint32_t chunk) {
        put24(f + 3, a);
        put16(f + 6, chunk);
    });
}

void bus_write_byte(uint32_t address, uint8_t value) {
    uint8_t frame[FRAME_SIZE] = {};
    set_word(frame, CMD_BUS_WRITE_BYTE);
    put24(frame + 3, address);
    // The value follows the 24-bit address. No reply is read for a write.
    frame[7] = value;
    link_send_frames(frame, FRAME_SIZE);
}

void bus_read_block_long(uint32_t address, uint8_t* buffer, uint32_t length) {
    block_read(CMD_BUS_READ_LONG, address, buffer, length, [](uint8_t* f, uint32_t a, uint32_t chunk) {
        // The long form takes a 32-bit address in bytes 4 to 7 and a 32-bit length in bytes 8 to
        // 11.
        put32(f + 4, a);
        put32(f + 8, chunk);
    });
}

void bus_write_block_long(uint32_t address, const uint8_t* data, uint32_t length) {
    // Every frame is built in one block and sent with a single link_send_frames call. When the
    // allocation fails, nothing is sent.
    FrameBlock block(frames_for(length, BUS_LONG_CHUNK));
    if (!block.bytes) return;
    uint8_t* f = block.bytes;
    for (uint32_t sum = 0; sum < length; f += FRAME_SIZE) {
        uint32_t chunk = length - sum < BUS_LONG_CHUNK ? length - sum : BUS_LONG_CHUNK;
        set_word(f, CMD_BUS_WRITE_LONG);
        put32(f + 4, address);
        put32(f + 8, chunk);
        memcpy(f + FRAME_PAYLOAD_OFFSET, data + sum, chunk);
        address += chunk;
        sum += chunk;
    }
    link_send_frames(block.bytes, length ? block.size : 0);
}

void bus_init() {
    uint8_t frame[FRAME_SIZE] = {};
    set_word(frame, CMD_BUS_INIT);
    link_send_frames(frame, FRAME_SIZE);
}

uint8_t bus_read_byte_fast(uint32_t address) {
    SingleBuffer b {};
    set_word(b.bytes, CMD_BUS_READ_FAST);
    // The bank byte goes in byte 4 and the 16-bit offset in bytes 6 and 7. For example, 0xC07FC0
    // gives bank 0xC0 and offset 0x7FC0.
    b.bytes[4] = static_cast<uint8_t>(address >> 16);
    put16(b.bytes + 6, address & 0xFFFF);
    put16(b.bytes + 8, 1);
    return single_read(b, false);
}

void bus_read_block_fast(uint32_t address, uint8_t* buffer, uint32_t length) {
    block_read(CMD_BUS_READ_FAST, address, buffer, length, [](uint8_t* f, uint32_t a, uint32_t chunk) {
        f[4] = static_cast<uint8_t>(a >> 16);
        put16(f + 6, a & 0xFFFF);
        put16(f + 8, chunk);
    });
}

void bus_program_block(uint8_t chip, uint8_t bank, uint16_t offset, const uint8_t* data,
                       uint32_t length) {
    FrameBlock block(frames_for(length, BUS_PROGRAM_CHUNK));
    if (!block.bytes) return;
    uint8_t* f = block.bytes;
    uint32_t running = offset;
    // Each frame carries the same chip and bank, and only the low 16 bits of the running offset,
    // which grows by each chunk.
    for (uint32_t sum = 0; sum < length; f += FRAME_SIZE) {
        uint32_t chunk = length - sum < BUS_PROGRAM_CHUNK ? length - sum : BUS_PROGRAM_CHUNK;
        set_word(f, CMD_FLASH_PROGRAM);
        f[3] = chip;
        f[4] = bank;
        put16(f + 6, running & 0xFFFF);
        put16(f + 8, chunk);
        memcpy(f + FRAME_PAYLOAD_OFFSET, data + sum, chunk);
        running += chunk;
        sum += chunk;
    }
    link_send_frames(block.bytes, length ? block.size : 0);
}

void bus_write_block(uint8_t chip, uint8_t bank, uint16_t offset, const uint8_t* data,
                     uint16_t length) {
    uint8_t frame[FRAME_SIZE] = {};
    // At most BUS_BLOCK_MAX bytes go out in the single frame; any rest of `data` is not sent.
    uint16_t n = length < BUS_BLOCK_MAX ? length : BUS_BLOCK_MAX;
    set_word(frame, CMD_BUS_WRITE_BLOCK);
    frame[3] = chip;
    frame[4] = bank;
    put16(frame + 6, offset);
    put16(frame + 8, n);
    if (n) memcpy(frame + FRAME_PAYLOAD_OFFSET, data, n);
    link_send_frames(frame, FRAME_SIZE);
}

// poll_until_ready reads this status and takes bit 7 as ready.
uint8_t bus_read_status(uint8_t chip) {
    SingleBuffer b {};
    set_word(b.bytes, CMD_FLASH_STATUS);
    b.bytes[3] = chip;
    return single_read(b, false);
}
