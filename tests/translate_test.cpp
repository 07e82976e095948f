#include <gtest/gtest.h>
#include <cstdio>
#include "guids.h"
#include "memory/host_services.h"
#include "memory/translate/translate.h"
#include "sim/hw/machine.h"
#include "sim/platform/board.h"
#include "sim/platform/boot.h"
TEST(TranslateProbe, Probe) {
  sim::BootResult r = sim::Boot(sim::BootOptions{});
  printf("%s\n", r.EndDescription().c_str());
  sim::Machine &m = *r.machine;
  for (uint32_t off : {0x5000u, 0x5004u, 0x5008u, 0x500Cu, 0x5010u, 0x5024u})
    printf("%x = %llx\n", off, (unsigned long long)m.Peek(sim::Space::Mmio, sim::kMcRegisterBase + off, 4));
  for (uint32_t off : {0x90u, 0x98u, 0xA0u, 0xA8u, 0xBCu})
    printf("hb %x = %llx\n", off, (unsigned long long)m.Peek(sim::Space::Pci, sim::PciConfigAddress(0,0,0,off), 8));
}
