// The reader link: command frames to "CMD.CMD", replies from "K-STREAM.DMP",
// and on top of them the cartridge bus, cassette port, flash-chip and reader
// firmware-bank commands, the disk-file routines and CRC-32.
//
// Plain functions with integer results. The link itself never reports a
// failure by message; the jobs do. It does count the exchanges with the
// reader that failed (link_failure_count), so that a job can judge each of
// its steps by the exchanges that the step made.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// ---- Command frames -------------------------------------------------------

constexpr uint32_t FRAME_SIZE = 512;
constexpr uint8_t FRAME_SYNC = 0x5A;
constexpr uint32_t FRAME_PAYLOAD_OFFSET = 12;
constexpr uint32_t FRAME_PAYLOAD_MAX = 498;

// Command words: low byte the group, high byte the operation.
constexpr uint16_t CMD_BUS_READ = 0x020F;
constexpr uint16_t CMD_BUS_WRITE_BYTE = 0x030F;
constexpr uint16_t CMD_BUS_READ_LONG = 0x090F;
constexpr uint16_t CMD_BUS_WRITE_LONG = 0x0A0F;
constexpr uint16_t CMD_BUS_INIT = 0x0114;
constexpr uint16_t CMD_BUS_READ_FAST = 0x0314;
constexpr uint16_t CMD_FLASH_PROGRAM = 0x0514;
constexpr uint16_t CMD_BUS_WRITE_BLOCK = 0x0614;
constexpr uint16_t CMD_FLASH_STATUS = 0x0714;
constexpr uint16_t CMD_READER_BOOT_MODE = 0x07F0;
constexpr uint16_t CMD_FW_BEGIN = 0x0AF0;
constexpr uint16_t CMD_FW_BANK_ERASE = 0xE0F0;
constexpr uint16_t CMD_FW_BANK_CHECKSUM = 0xE2F0;
constexpr uint16_t CMD_FW_WRITE = 0xE4F0;
constexpr uint16_t CMD_READER_RESTART = 0xFFF0;

// One 512-byte frame, as laid out on the wire.
struct CommandFrame {
    uint8_t sync_byte;        // 0x5A, stamped by sealing
    uint8_t command_word[2];  // low byte first: group, then operation
    uint8_t arguments[9];     // bytes 3-11, laid out per command word
    uint8_t payload[498];     // bytes 12-509, data of write commands
    uint8_t frame_crc[2];     // CRC-16/XMODEM of bytes 0-509, high byte first
};
static_assert(sizeof(CommandFrame) == FRAME_SIZE, "a command frame is 512 bytes");

extern const std::array<uint16_t, 256> crc16_table;
uint16_t crc16_xmodem(const uint8_t* data, uint32_t length);
// Stamps the sync byte and the CRC of every whole frame in `frames`.
void link_seal_frames(uint8_t* frames, uint32_t total);
// Seals and writes all frames in one write of the command file; the count
// written, 0 when the file cannot be created or written.
uint32_t link_send_frames(uint8_t* frames, uint32_t total);

// ---- Reader discovery and the reply file -----------------------------------

constexpr uint32_t IDENTITY_OFFSET = 0x8000;
constexpr uint32_t IDENTITY_SIZE = 16;

extern char drive_letter;
// The 16 identity bytes, in longer zeroed storage so the text always ends.
extern char reader_identity[32];
extern char volume_name[256];

int link_find_reader(char letter, const char* expected);
int link_probe_drive(char letter, const char* expected);
uint32_t link_read_reply(uint32_t offset, uint8_t* buffer, uint32_t length);
uint32_t link_read_file(const char* path, uint8_t* buffer, uint32_t length, uint32_t offset);
// link_read_file, also telling whether every byte asked for was delivered.
uint32_t link_read_file_checked(const char* path, uint8_t* buffer, uint32_t length,
                                uint32_t offset, bool* complete);
// "X:\NAME" for the reader's drive.
void link_reply_path(char* out, size_t size);
void link_command_path(char* out, size_t size);

// How many exchanges with the reader have failed since the program started: a
// command file that could not be created or fully written, or a reply that
// could not be read in full. A step takes the count before it starts and is
// sound only when the count has not moved by its end.
uint64_t link_failure_count();
void link_note_failure();

// ---- Cartridge bus ---------------------------------------------------------

constexpr uint32_t BUS_READ_CHUNK = 8192;
constexpr uint32_t BUS_PROGRAM_CHUNK = 384;
constexpr uint32_t BUS_LONG_CHUNK = 498;
constexpr uint32_t BUS_BLOCK_MAX = 256;

uint8_t bus_read_byte(uint32_t address);
void bus_read_block(uint32_t address, uint8_t* buffer, uint32_t length);
void bus_write_byte(uint32_t address, uint8_t value);
void bus_read_block_long(uint32_t address, uint8_t* buffer, uint32_t length);
void bus_write_block_long(uint32_t address, const uint8_t* data, uint32_t length);
void bus_init();
uint8_t bus_read_byte_fast(uint32_t address);
void bus_read_block_fast(uint32_t address, uint8_t* buffer, uint32_t length);
void bus_program_block(uint8_t chip, uint8_t bank, uint16_t offset, const uint8_t* data,
                       uint32_t length);
void bus_write_block(uint8_t chip, uint8_t bank, uint16_t offset, const uint8_t* data,
                     uint16_t length);
uint8_t bus_read_status(uint8_t chip);

// ---- Cassette port and flash chips -----------------------------------------

constexpr uint16_t FLASH_ID_SUPPORTED = 0xC2F3;
constexpr uint32_t FLASH_ERASE_POLL_LIMIT = 6000000;
constexpr uint32_t PORT_ADDRESS = 0x002400;
constexpr uint32_t PORT_STATUS_ADDRESS = 0x002401;

extern uint16_t flash_id;
extern uint8_t port_status;

void flash_reset(uint8_t bank);
uint16_t flash_read_id(uint8_t bank);
bool flash_erase_chip(uint8_t bank);
bool flash_erase_map(uint8_t bank);
void read_map_area(uint8_t* buffer);
uint8_t port_command(uint8_t command);
bool port_unlock_write();
int8_t port_menu_ready();

// ---- Reader firmware banks -------------------------------------------------

void reader_boot_mode(uint8_t mode);
void reader_restart();
uint32_t fw_begin_update();
void fw_bank_erase(uint32_t address);
uint16_t fw_bank_checksum(uint32_t address);
uint32_t fw_write_block(uint32_t address, const uint8_t* data, uint32_t length);

// ---- Disk files and CRC-32 -------------------------------------------------

extern const std::array<uint32_t, 256> crc32_table;
uint32_t load_file_at(const char* path, uint8_t* buffer, uint32_t length, uint32_t offset);
uint32_t save_file(const char* path, const uint8_t* buffer, uint32_t length);
// Where a failed save left the file when its own name stands empty: the old
// file and, where they were written, the new bytes, each under its full path
// beside the file's name `file` (the file a chosen link leads to). Renaming
// the old one back to `file` restores the file. All empty when the name holds
// a file (or none stood there before).
struct SavedAside {
    std::string file;
    std::string old_file;
    std::string new_bytes;
};
// save_file, also telling in `aside` (which may be null) where a save that
// failed left the file when its name stands empty.
uint32_t save_file_noting(const char* path, const uint8_t* buffer, uint32_t length, SavedAside* aside);
uint32_t crc32_of(const uint8_t* data, uint32_t length);
