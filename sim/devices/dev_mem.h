// "/dev/mem": physical memory, as far as the SoC's modelled register blocks
// go. Each mapping is a buffer holding the mapped registers' contents at
// mmap; its changed words are written to the registers at munmap (every
// register access maps, reads or writes, and unmaps). A mapping outside the
// blocks fails with ENXIO, a misaligned one with EINVAL.
#pragma once

namespace sim::devices {

void install_dev_mem();

}  // namespace sim::devices
