#include "platform/host_volumes.h"

std::vector<HostVolume> parse_host_volumes(const std::string&, const std::string&, const std::string&) {
    return {};
}

std::vector<HostVolume> scan_host_volumes() { return {}; }
