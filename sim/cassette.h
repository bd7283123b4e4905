// A simulated Velmora cassette: two NOR flash chips with their command state
// machines and map areas, the control port and 32 KB of SRAM, as the reader's
// bus commands reach them.
//
// The chips take only what the real parts take:
// - the map-mode writes (0x38, 0xD0, 0x71, 0x72, 0x75) count only at the
//   chip's bank base, 0xC00000 or 0xE00000; elsewhere they are plain writes;
// - a map area is erased and block-written only through its chip's map bank,
//   0xD0 for the first chip and 0xE0 for the second. A map-erase sequence
//   through any other bank does nothing at all; a block write at 0xFF00 of
//   another bank is an ordinary block write to the main array there;
// - an erase set-up (0x80 or 0x77) holds only for the command right after
//   its two unlock cycles; any other write in between cancels it;
// - an erase while writing is locked erases nothing, and the chip's status
//   then reports ready with STATUS_ERASE_REFUSED until the chip is reset.
#pragma once

#include <cstdint>
#include <vector>

class SimCassette {
public:
    static constexpr uint32_t FLASH_SIZE = 0x400000;
    static constexpr uint32_t CHIP_SIZE = 0x200000;
    static constexpr uint32_t MAP_SIZE = 256;
    static constexpr uint32_t SRAM_SIZE = 0x8000;
    static constexpr int NEVER = -1;
    // Bits of the status byte.
    static constexpr uint8_t STATUS_READY = 0x80;
    static constexpr uint8_t STATUS_ERASE_REFUSED = 0x20;  // the last erase met locked writing

    SimCassette();

    // ---- Contents, loadable and inspectable by tests ----
    std::vector<uint8_t> flash;  // image byte o at cartridge address 0xC00000 + o
    uint8_t map[2][MAP_SIZE];    // the map area of each chip
    std::vector<uint8_t> sram;   // image byte k at bank 0x30 + k / 0x2000, offset 0x6000 + k % 0x2000

    // ---- Behaviour settings ----
    uint16_t chip_id[2] = {0xC2F3, 0xC2F3};
    // Busy status reads before an erase reports ready; NEVER for an erase
    // that never finishes.
    int erase_busy_polls[2] = {3, 3};
    bool menu_up = true;        // the menu program answers '*' at 0x002400
    bool locked = false;        // the port answers 0xFF and takes no command
    int menu_up_after = 1;      // the n-th port command 4 brings the menu up; NEVER for never
    uint8_t wake_answer = 0x00; // answer after 0x09; 0x7D asks for the two extra writes
    bool write_unlocked = false;
    int unlock_refusals = 0;    // unlock commands ignored before one is taken; NEVER for all

    // A bit that programming cannot clear at an image offset.
    void add_stuck_bits(uint32_t offset, uint8_t mask);
    // Worn bits of a chip's map area that stay 0: an erase cannot set them.
    void add_map_worn_bits(int chip, uint32_t offset, uint8_t mask);

    // ---- What the reader's bus commands do ----
    uint8_t read(uint32_t address);
    void write(uint32_t address, uint8_t value);
    void program(uint8_t chip_bank, uint32_t address, const uint8_t* data, uint32_t length);
    void write_block(uint8_t chip_bank, uint32_t address, const uint8_t* data, uint32_t length);
    uint8_t status(uint8_t chip_bank);
    void bus_init() { ++bus_inits; }

    // ---- Observations for tests ----
    int bus_inits = 0;
    int port_commands = 0;          // commands taken by the port
    int menu_commands = 0;          // port commands 4 taken
    int chip_erases[2] = {0, 0};
    int map_erases[2] = {0, 0};

private:
    enum class Mode { Array, Id, Map };
    struct Chip {
        Mode mode = Mode::Array;
        int cycle = 0;               // 1 after 0xAA to A1, 2 after 0x55 to A2
        bool erase_setup = false;    // 0x80 seen
        bool map_erase_setup = false;// 0x77 seen
        int map_sequence = 0;        // progress through the five map-mode writes
        int busy = 0;                // busy status reads left
        bool never_ready = false;
        bool erase_refused = false;  // an erase came while writing was locked
    };
    enum class PortStage { Idle, Woken, Extra1, Extra2 };

    Chip chips_[2];
    std::vector<uint8_t> stuck_;  // per image byte: bits that stay 1
    uint8_t map_worn_[2][MAP_SIZE] = {};  // per map byte: bits that stay 0
    PortStage port_stage_ = PortStage::Idle;
    bool extra_writes_due_ = false;

    static int chip_of_bank(uint8_t bank) { return bank >= 0xE0 ? 1 : 0; }
    // The bank through which a chip's map area is erased and written.
    static uint32_t map_bank_of(int chip) { return chip ? 0xE0 : 0xD0; }
    void chip_write(int chip, uint32_t address, uint8_t value);
    void start_erase(int chip, bool whole_chip);
    void port_write(uint32_t address, uint8_t value);
    void port_take_command(uint8_t command);
    uint8_t port_answer() const;
    void program_byte(uint32_t offset, uint8_t value);
};
