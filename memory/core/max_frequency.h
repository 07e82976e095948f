// The highest data rate the host bridge's capabilities and the configuration allow.
#pragma once

#include "pi/types.h"

struct MemInitContext;

// Capability registers of PCI 0:0.0.
constexpr UINT32 HostCapabilityA = 0xE4;
constexpr UINT32 HostCapabilityB = 0xE8;
constexpr UINT32 HostCapabilityC = 0xEC;

// A 32-bit register of PCI 0:0.0, read through the PCI Express window.
UINT32 ReadHostBridgeRegister(MemInitContext *Context, UINT32 Register);

// Ceiling used when the configuration names none (with and without the extended ratios).
constexpr UINT32 MaxDataRateExtended = 8400;
constexpr UINT32 MaxDataRateDefault = 4133;

// Sets MaxDataRate, MinTck, RefClock, DualRefAllowed and ExtendedRatio from the
// capability registers, the configured maximum, the selected timing profile and the pass.
// The memory type of the results selects the ratio-limit field. Returns 0.
UINT32 GetMaxMemoryFrequency(MemInitContext *Context);
