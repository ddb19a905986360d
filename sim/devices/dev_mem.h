// "/dev/mem": physical memory, as far as the SoC's modelled register blocks
// go. Each mapping is a buffer holding the mapped registers' contents at
// mmap; its changed words are written to the registers at munmap (every
// register access maps, reads or writes, and unmaps). A mapping outside the
// blocks fails with ENXIO, a misaligned one with EINVAL.
//
// The board knows every live mapping of every "/dev/mem" file, so that a
// board part handed a process address (the JPEG codec library) can check
// it, and a test can make the mappings of one block fail.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim::devices {

void install_dev_mem();

// Whether addr is the start of a live mapping of physical address phys.
bool live_mapping(const void* addr, uint32_t phys);
// While on, mappings that touch the block at phys fail with ENOMEM. Off
// at every boot (install_dev_mem).
void refuse_mappings(uint32_t phys, bool on);

}  // namespace sim::devices
