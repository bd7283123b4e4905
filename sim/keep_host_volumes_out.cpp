// Linked into every program made with the simulated reader (the demo, the
// tests, the benchmark, the tools): before main runs, the drive table stops
// offering the host's volumes, so that nothing these programs send can reach
// a reader or a disk that the host has mounted.
#include "platform/host_volumes.h"

namespace {

struct HostVolumesKeptOut {
    HostVolumesKeptOut() { keep_host_volumes_out(); }
} kept_out;

}  // namespace
