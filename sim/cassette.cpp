/*
 * Models a cassette's 24-bit address space: a control port at 0x002400 and 0x002401, an SRAM
 * window in banks 0x30 to 0x33, and flash from bank 0xC0 up, shared by two chips that each also
 * have a 256-byte map area. read and write route each address; flash writes go to chip_write,
 * which tracks each Chip's unlock cycles, mode and erase set-ups. Erasing and programming only
 * take effect once port command 2 has set write_unlocked. Programming only clears bits, except
 * where stuck_ holds them set. Counters of erases and port commands record what happened.
 */
#include "sim/cassette.h"

namespace {

constexpr uint8_t MAP_MODE_SEQUENCE[5] = {0x38, 0xD0, 0x71, 0x72, 0x75};
constexpr uint32_t FLASH_BASE = 0xC00000;

// Each bank gives 0x2000 bytes at 0x6000 to 0x7FFF; for example 0x317000 gives index 0x2000 +
// 0x1000 = 0x3000. index is written only when the address lies in the window.
bool in_sram(uint32_t address, uint32_t* index) {
    uint32_t bank = (address >> 16) & 0xFF;
    uint32_t offset = address & 0xFFFF;
    if (bank < 0x30 || bank > 0x33 || offset < 0x6000 || offset > 0x7FFF) return false;
    *index = (bank - 0x30) * 0x2000 + (offset - 0x6000);
    return true;
}

}  // namespace

// Flash and map areas start erased (all bits set), SRAM starts zeroed, and no bit is stuck.
SimCassette::SimCassette()
    : flash(FLASH_SIZE, 0xFF), sram(SRAM_SIZE, 0x00), stuck_(FLASH_SIZE, 0x00) {
    for (auto& area : map)
        for (auto& b : area) b = 0xFF;
}

// Marks go through the OR, so they accumulate; offsets past the flash are ignored.
void SimCassette::add_stuck_bits(uint32_t offset, uint8_t mask) {
    if (offset < FLASH_SIZE) stuck_[offset] |= mask;
}

// Worn bits read as zero at once, and after every later map erase too.
void SimCassette::add_map_worn_bits(int chip, uint32_t offset, uint8_t mask) {
    if (chip < 0 || chip > 1 || offset >= MAP_SIZE) return;
    map_worn_[chip][offset] |= mask;
    map[chip][offset] &= static_cast<uint8_t>(~mask);
}

uint8_t SimCassette::read(uint32_t address) {
    address &= 0xFFFFFF;
    uint32_t bank = address >> 16;
    uint32_t offset = address & 0xFFFF;
    // While a wake-up sequence is under way, the port answers wake_answer instead of the menu
    // state.
    if (address == 0x002400) return port_stage_ == PortStage::Idle ? port_answer() : wake_answer;
    if (address == 0x002401) return write_unlocked ? 4 : 0;
    uint32_t index;
    if (in_sram(address, &index)) return sram[index];
    if (bank < 0xC0) return 0x00;
    int c = chip_of_bank(static_cast<uint8_t>(bank));
    const Chip& chip = chips_[c];
    // With chip_id 0x1234, offset 0 reads 0x12 and offset 2 reads 0x34; other offsets read the
    // array.
    if (chip.mode == Mode::Id && (offset == 0 || offset == 2))
        return offset == 0 ? static_cast<uint8_t>(chip_id[c] >> 8) : static_cast<uint8_t>(chip_id[c]);
    // Only the top 256 bytes of the chip's own map bank show the map area.
    if (chip.mode == Mode::Map && bank == (c ? 0xE0u : 0xC0u) && offset >= 0xFF00)
        return map[c][offset - 0xFF00];
    return flash[address - FLASH_BASE];
}

void SimCassette::write(uint32_t address, uint8_t value) {
    address &= 0xFFFFFF;
    uint32_t bank = address >> 16;
    if (address == 0x002400 || address == 0x002401) {
        port_write(address, value);
        return;
    }
    uint32_t index;
    if (in_sram(address, &index)) {
        sram[index] = value;
        return;
    }
    // Writes below bank 0xC0 that miss the port and SRAM are dropped.
    if (bank >= 0xC0) chip_write(chip_of_bank(static_cast<uint8_t>(bank)), address, value);
}

void SimCassette::chip_write(int c, uint32_t address, uint8_t value) {
    Chip& chip = chips_[c];
    const uint32_t bank = address >> 16;
    const uint32_t offset = address & 0xFFFF;
    // An erase set-up holds only for the command that directly follows it:
    // any other write in between sends the chip back to reading.
    const bool erase_armed = chip.erase_setup, map_erase_armed = chip.map_erase_setup;
    chip.erase_setup = chip.map_erase_setup = false;

    // The five writes to the chip's bank base that switch its map area in.
    if (address == FLASH_BASE + static_cast<uint32_t>(c) * CHIP_SIZE) {
        if (value == MAP_MODE_SEQUENCE[chip.map_sequence]) {
            if (++chip.map_sequence == 5) {
                chip.map_sequence = 0;
                chip.mode = Mode::Map;
            }
        } else {
            // A wrong byte restarts the count, but a repeated first byte counts as a new start:
            // 0x38, 0x38, 0xD0 still leaves the sequence at two.
            chip.map_sequence = value == MAP_MODE_SEQUENCE[0] ? 1 : 0;
        }
        chip.cycle = 0;
        return;
    }
    // A write anywhere else cancels a partly sent map sequence.
    chip.map_sequence = 0;

    // The two unlock cycles keep a set-up alive for the command after them.
    if (offset == 0xAAAA && value == 0xAA && chip.cycle == 0) {
        chip.cycle = 1;
        chip.erase_setup = erase_armed;
        chip.map_erase_setup = map_erase_armed;
        return;
    }
    if (offset == 0x5554 && value == 0x55 && chip.cycle == 1) {
        chip.cycle = 2;
        chip.erase_setup = erase_armed;
        chip.map_erase_setup = map_erase_armed;
        return;
    }
    // After two unlock cycles only a write to 0xAAAA is a command; any other stray write drops the
    // unlock count.
    if (offset != 0xAAAA || chip.cycle != 2) {
        chip.cycle = 0;
        return;
    }
    chip.cycle = 0;
    // The map area answers its erase commands only through its own bank.
    const bool map_bank = bank == map_bank_of(c);
    switch (value) {
    case 0xF0:
        // Besides leaving ID or map mode, a reset clears a refused erase so that status reports
        // plain ready again.
        chip.mode = Mode::Array;
        chip.erase_refused = false;
        break;
    case 0x90:
        chip.mode = Mode::Id;
        break;
    case 0x80:
        chip.erase_setup = true;
        break;
    case 0x77:
        chip.map_erase_setup = map_bank;
        break;
    case 0x10:
        // 0x10 erases the whole chip only right after 0x80, with nothing in between but the two
        // unlock cycles.
        if (erase_armed) start_erase(c, true);
        break;
    case 0xE0:
        if (map_erase_armed && map_bank) start_erase(c, false);
        break;
    default:
        break;
    }
}

void SimCassette::start_erase(int c, bool whole_chip) {
    Chip& chip = chips_[c];
    // Both the whole-chip erase and the map erase call this.
    chip.erase_refused = !write_unlocked;
    if (chip.erase_refused) {
        // Writing is locked: nothing is erased, and the status says so
        // until the chip is reset.
        chip.busy = 0;
        chip.never_ready = false;
        return;
    }
    if (whole_chip) {
        ++chip_erases[c];
        for (uint32_t i = 0; i < CHIP_SIZE; ++i) flash[c * CHIP_SIZE + i] = 0xFF;
    } else {
        ++map_erases[c];
        // Erasing sets every map bit except the worn ones.
        for (uint32_t i = 0; i < MAP_SIZE; ++i) map[c][i] = static_cast<uint8_t>(~map_worn_[c][i]);
    }
    // A busy count of NEVER makes status report busy forever.
    chip.never_ready = erase_busy_polls[c] == NEVER;
    chip.busy = erase_busy_polls[c] == NEVER ? 0 : erase_busy_polls[c];
}

// With busy set to 3, the first three calls return 0x00 and the fourth reports ready.
uint8_t SimCassette::status(uint8_t chip_bank) {
    Chip& chip = chips_[chip_of_bank(chip_bank)];
    if (chip.never_ready) return 0x00;
    if (chip.busy > 0) {
        --chip.busy;
        return 0x00;
    }
    return chip.erase_refused ? STATUS_READY | STATUS_ERASE_REFUSED : STATUS_READY;
}

void SimCassette::program_byte(uint32_t offset, uint8_t value) {
    // NOR flash: programming only clears bits; stuck bits stay set.
    flash[offset] &= static_cast<uint8_t>(value | stuck_[offset]);
}

// The address wraps inside its bank: 0xC0FFFF with length 2 programs 0xC0FFFF and then 0xC00000.
// Bytes below the flash or on another chip are skipped, and a locked cassette ignores the whole
// call.
void SimCassette::program(uint8_t chip_bank, uint32_t address, const uint8_t* data, uint32_t length) {
    if (!write_unlocked) return;
    int c = chip_of_bank(chip_bank);
    uint32_t bank = (address >> 16) & 0xFF;
    for (uint32_t i = 0; i < length; ++i) {
        uint32_t a = bank << 16 | ((address + i) & 0xFFFF);
        if (a < FLASH_BASE || chip_of_bank(static_cast<uint8_t>(bank)) != c) continue;
        program_byte(a - FLASH_BASE, data[i]);
    }
}

void SimCassette::write_block(uint8_t chip_bank, uint32_t address, const uint8_t* data, uint32_t length) {
    if (!write_unlocked) return;
    int c = chip_of_bank(chip_bank);
    uint32_t bank = (address >> 16) & 0xFF;
    for (uint32_t i = 0; i < length; ++i) {
        uint32_t offset = (address + i) & 0xFFFF;
        // The map area is written only when the call targets the chip's own map bank; these bytes
        // are ANDed in with no stuck bits applied.
        if (bank == chip_bank && bank == map_bank_of(c) && offset >= 0xFF00) {
            map[c][offset - 0xFF00] &= data[i];
        } else {
            uint32_t a = bank << 16 | offset;
            if (a >= FLASH_BASE && chip_of_bank(static_cast<uint8_t>(bank)) == c)
                program_byte(a - FLASH_BASE, data[i]);
        }
    }
}

// ---- Control port ----

uint8_t SimCassette::port_answer() const {
    // A locked port reads 0xFF whatever the menu state.
    if (locked) return 0xFF;
    return menu_up ? 0x2A : 0x00;
}

void SimCassette::port_write(uint32_t address, uint8_t value) {
    if (address == 0x002401) return;  // the 0x28, 0x84 handshake; nothing to model
    // 0x09 restarts the wake-up from any stage but Extra1, so it can never get through as a
    // command.
    if (value == 0x09 && port_stage_ != PortStage::Extra1) {
        port_stage_ = PortStage::Woken;
        // When wake_answer is 0x7D, the bytes 0x06 and 0x39 must follow the wake-up before the
        // command byte is taken.
        extra_writes_due_ = wake_answer == 0x7D;
        return;
    }
    switch (port_stage_) {
    case PortStage::Idle:
        return;  // a command without the wake-up is not taken
    case PortStage::Woken:
        if (extra_writes_due_) {
            port_stage_ = value == 0x06 ? PortStage::Extra1 : PortStage::Idle;
            return;
        }
        break;
    case PortStage::Extra1:
        port_stage_ = value == 0x39 ? PortStage::Extra2 : PortStage::Idle;
        return;
    case PortStage::Extra2:
        break;
    }
    port_stage_ = PortStage::Idle;
    port_take_command(value);
}

void SimCassette::port_take_command(uint8_t command) {
    if (locked) return;
    // Only commands taken while unlocked are counted.
    ++port_commands;
    if (command == 2) {
        // Each command 2 sent while unlock_refusals is positive uses up one refusal and leaves
        // writing locked.
        if (unlock_refusals == 0)
            write_unlocked = true;
        else if (unlock_refusals > 0)
            --unlock_refusals;
    }
    if (command == 4) {
        ++menu_commands;
        // menu_up is set once the count reaches menu_up_after; a value of NEVER keeps the menu
        // down.
        if (menu_up_after != NEVER && menu_commands >= menu_up_after) menu_up = true;
    }
}
