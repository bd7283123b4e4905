// The transport seam under the file calls: a volume answers the opens, reads
// and writes of the files in its root. A volume attached at a drive letter
// takes the place of a disk at that letter, so a test or the demo can put a
// simulated reader behind "X:\CMD.CMD" and "X:\K-STREAM.DMP" and the code
// above cannot tell it from a real drive.
#pragma once

#include <cstdint>
#include <string>

class Volume {
public:
    virtual ~Volume() = default;
    // True when a file of that name stands in the volume's root.
    virtual bool exists(const std::string& name) = 0;
    // Creates the file, or empties it when it exists. False when it cannot.
    virtual bool create(const std::string& name) = 0;
    // Each returns the count of bytes moved; 0 is a failure.
    virtual uint32_t write(const std::string& name, uint32_t offset, const uint8_t* data,
                           uint32_t length) = 0;
    virtual uint32_t read(const std::string& name, uint32_t offset, uint8_t* buffer,
                          uint32_t length) = 0;
};

// Puts `volume` at drive `letter` (A to Z), in front of any host volume
// there. The caller keeps ownership and must detach before destroying it.
void attach_volume(char letter, Volume* volume, unsigned drive_type, const std::string& label);
void detach_volume(char letter);
