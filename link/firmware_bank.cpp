// Commands to the reader's own firmware banks and restarts.
#include <cstdlib>
#include <cstring>

#include "link/reader_link.h"
#include "platform/win_api.h"

namespace {

constexpr uint32_t FW_CHUNK = 256;

// Little-endian: 0x12345678 becomes 78 56 34 12.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Builds one zeroed frame with the command word low byte first in bytes 1-2, lets `fill` place the
// argument, then seals and writes it through link_send_frames. The result is the byte count
// written, so FRAME_SIZE means the command went out.
uint32_t send_single(uint16_t word, void (*fill)(uint8_t*, uint32_t), uint32_t argument) {
    uint8_t frame[FRAME_SIZE] = {};
    frame[1] = static_cast<uint8_t>(word);
    frame[2] = static_cast<uint8_t>(word >> 8);
    if (fill) fill(frame, argument);
    return link_send_frames(frame, FRAME_SIZE);
}

void fill_address(uint8_t* frame, uint32_t address) { put32(frame + 3, address); }
// The mode goes in byte 4, and byte 3 stays zero.
void fill_mode(uint8_t* frame, uint32_t mode) { frame[4] = static_cast<uint8_t>(mode); }

}  // namespace

void reader_boot_mode(uint8_t mode) { send_single(CMD_READER_BOOT_MODE, fill_mode, mode); }

void reader_restart() { send_single(CMD_READER_RESTART, nullptr, 0); }

uint32_t fw_begin_update() { return send_single(CMD_FW_BEGIN, nullptr, 0); }

void fw_bank_erase(uint32_t address) { send_single(CMD_FW_BANK_ERASE, fill_address, address); }

uint16_t fw_bank_checksum(uint32_t address) {
    // True only when the whole frame was written.
    const bool asked = send_single(CMD_FW_BANK_CHECKSUM, fill_address, address) == FRAME_SIZE;
    char path[20];
    link_reply_path(path, sizeof path);
    uint8_t reply[2] = {0, 0};
    bool complete = false;
    // The checksum is the first two bytes of the reply file; a short read counts one link failure.
    uint32_t n = link_read_file_checked(path, reply, 2, 0, &complete);
    if (!complete) link_note_failure();
    // Without its command the reply file still holds an earlier answer,
    // which must not pass for this bank's checksum.
    if (n == 0 || !asked) return 0;
    // Low byte first: a reply of 34 12 gives 0x1234.
    return static_cast<uint16_t>(reply[0] | reply[1] << 8);
}

uint32_t fw_write_block(uint32_t address, const uint8_t* data, uint32_t length) {
    // Rounds up: 600 bytes need 3 frames, so 1536 bytes are written.
    uint32_t frames = (length + FW_CHUNK - 1) / FW_CHUNK;
    uint32_t total = frames * FRAME_SIZE;
    // At least one frame is allocated so a zero length still gets a buffer. Zeroing leaves unused
    // payload bytes as 0.
    uint8_t* block = static_cast<uint8_t*>(calloc(frames ? frames : 1, FRAME_SIZE));
    if (!block) return 0;
    for (uint32_t j = 0; j * FW_CHUNK < length; ++j) {
        uint8_t* f = block + j * FRAME_SIZE;
        // The last frame takes what remains: with 600 bytes, frame 2 carries 88.
        uint32_t chunk = length - j * FW_CHUNK < FW_CHUNK ? length - j * FW_CHUNK : FW_CHUNK;
        f[1] = static_cast<uint8_t>(CMD_FW_WRITE);
        f[2] = static_cast<uint8_t>(CMD_FW_WRITE >> 8);
        put32(f + 3, address + j * FW_CHUNK);
        // The chunk length goes in bytes 7-8, low byte first.
        f[7] = static_cast<uint8_t>(chunk);
        f[8] = static_cast<uint8_t>(chunk >> 8);
        memcpy(f + FRAME_PAYLOAD_OFFSET, data + j * FW_CHUNK, chunk);
    }
    // These frames bypass link_send_frames, so they are sealed here.
    link_seal_frames(block, total);

    // The same create-or-empty, unshared single write as every other command.
    char path[16];
    link_command_path(path, sizeof path);
    uint32_t result = 0;
    HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        // A zero total empties the file and leaves the result 0.
        if (total && WriteFile(h, block, total, &written, nullptr)) result = written;
        CloseHandle(h);
    }
    if (result != total) link_note_failure();
    free(block);
    return result;
}
