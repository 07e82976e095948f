// The firmware co-processor: PCI device 22, functions 0-5.
//
// Design:
//  - Each function is a configuration space that the chipset can hide (functions 0-4 by
//    their fabric disable bits, sim/hw/fabric.h; function 5 while bit 31 of the power-
//    management MMIO register +0x620 is clear). BAR0 is a 64-bit memory BAR of 4 KB;
//    its block answers at the BAR while memory decode (command bit 1) is on, and not at
//    all while the BAR lies above 4 GB.
//  - Function 0's configuration registers: status 1 (0x40: state, error code, mode and
//    the flag bits), the memory report (0x44), status 2 (0x48: the boot status, bit 8
//    valid after a number of reads, or never), status 4 (0x64: bit 19, the TPM's ready,
//    after a number of reads, or never), the interrupt-mode word (0xA0) and 0x54.
//  - BAR0 of function 0: the host and firmware circular buffers. The host writes dwords
//    to +0x00 and rings the firmware with host control bit 2; the firmware takes every
//    whole packet then, reassembles messages and, when one is complete, answers it (after
//    the answer's delay) by putting reply packets into its own buffer as they fit (more
//    each time the host rings after reading) and setting host interrupt status (bit 1).
//    Host control bit 4 starts the reset handshake: the host's ready bit and both
//    buffers are cleared, the firmware drops its ready bit and, `resetDelayUs` later,
//    sets it again together with host interrupt status. A firmware that asks for a reset
//    itself sets its reset bit (firmware control bit 4) and drops its ready bit.
//  - The responder answers 0x1F0 {result, action}, 0x1F1 {result, flags}, 0x1F2
//    {result, word} and every other command {result}; the result word is the result code
//    in bits 31:24 over the command's low 24 bits. An answer can be made bad: too long,
//    a zero-length packet (with or without the message-complete bit), no complete bit,
//    silence, or a firmware reset instead of the reply.
//  - BAR0 +0x800 of functions 0, 1 and 4: low-power idle. Bit 2 is the host's request;
//    after the host changes it bit 0 (busy) reads 1 for `lowPowerIdleBusyReads` reads.
//  - What the host does wrong is recorded as a violation: packets written while its side
//    is not ready or in low-power idle, a full buffer, a packet longer than the buffer
//    allows, an incomplete packet at the doorbell, reads of an empty firmware buffer,
//    writes to the firmware's registers, a low-power-idle change while busy.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/hw/fabric.h"
#include "sim/hw/machine.h"

namespace sim {

struct CoprocessorAnswer {
  enum class Fault { None, TooLong, ZeroLength, EmptyReply, NoCompleteBit, Silence, FirmwareReset };
  uint8_t resultCode = 0;
  uint8_t action = 0;                // 0x1F0
  uint32_t flags = 0;                // 0x1F1
  std::optional<uint16_t> word;      // 0x1F2 (default: CoprocessorOptions::revisionWord)
  uint64_t delayUs = 0;              // before the first reply packet
  Fault fault = Fault::None;
  int faultCount = -1;               // answers that show the fault; -1: all
};

struct CoprocessorOptions {
  std::array<bool, 6> present = {true, true, true, true, true, true};
  uint32_t status1 = 0x00000005;   // normal state, no error, mode 0
  uint32_t memoryReport = 0x00010000;  // 0x44: valid, 0 MB
  uint32_t status2 = 0x00000100;   // boot status valid
  std::optional<uint64_t> bootStatusValidAfterReads = 0;  // bit 8 reads 0 for this many reads; none: never 1
  uint32_t status4 = 0;
  std::optional<uint64_t> tpmReadyAfterReads = 0;  // bit 19 of status 4 likewise
  uint8_t hostDepth = 32;
  uint8_t firmwareDepth = 32;
  bool startInLowPowerIdle = true;
  uint64_t lowPowerIdleBusyReads = 3;
  uint64_t resetDelayUs = 200;
  uint16_t revisionWord = 0x2526;  // what 0x1F2 reports
  std::map<uint32_t, CoprocessorAnswer> answers;  // by command word
  CoprocessorAnswer defaultAnswer;                 // for a command without an entry
};

// One message the responder received, with its answer.
struct CoprocessorMessage {
  uint32_t command = 0;
  std::vector<uint8_t> request;
  std::optional<uint32_t> result;  // the reply's result word; none: no reply
  std::vector<uint8_t> reply;
  uint8_t host = 0, client = 0;
  uint64_t time_ps = 0;
};

class Coprocessor {
 public:
  static constexpr unsigned kFunctions = 6;
  static constexpr uint32_t kBarSize = 0x1000;

  Coprocessor(Machine &machine, std::weak_ptr<ChipsetFabric> fabric, std::shared_ptr<RegisterFile> pmMmio,
              const CoprocessorOptions &options);
  ~Coprocessor();
  // Takes its BAR mappings and timed events off the machine.
  void Detach();

  std::shared_ptr<PciConfigDevice> Config(unsigned function) const { return functions_[function].config; }
  bool Hidden(unsigned function) const;
  bool InLowPowerIdle(unsigned function) const { return functions_[function].lpiRequest; }
  uint32_t HostCsr() const;
  uint32_t FirmwareCsr() const;
  unsigned HostResets() const { return hostResets_; }
  // The firmware asks for an interface reset (firmware control bit 4, ready dropped).
  void RequestFirmwareReset();
  // The answers may be changed between messages.
  std::map<uint32_t, CoprocessorAnswer> &Answers() { return options_.answers; }

  std::vector<CoprocessorMessage> messages;
  std::vector<uint32_t> packetHeaders;  // every packet header the host sent, in order
  std::vector<std::string> violations;

 private:
  struct Function {
    std::shared_ptr<PciConfigDevice> config;
    std::optional<Machine::MapId> map;
    uint32_t mappedBase = 0;
    bool lpiRequest = false;
    uint64_t lpiBusyReads = 0;
  };
  void UpdateBar(unsigned function);
  bool Decodes(unsigned function) const;
  uint64_t BarRead(unsigned function, uint32_t offset, unsigned width);
  void BarWrite(unsigned function, uint32_t offset, unsigned width, uint64_t value);
  bool StatusRead(uint32_t reg, unsigned width, uint64_t &value);
  void WriteHostCsr(uint32_t value);
  void BeginReset();
  void Doorbell();
  void Answer(uint8_t host, uint8_t client, const std::vector<uint8_t> &bytes);
  void PushReplies();
  void Schedule(uint64_t delayUs, std::function<void()> action);
  void Violation(const std::string &what);

  Machine &machine_;
  std::weak_ptr<ChipsetFabric> fabric_;
  std::shared_ptr<RegisterFile> pmMmio_;
  CoprocessorOptions options_;
  std::array<Function, kFunctions> functions_;
  uint64_t status2Reads_ = 0, status4Reads_ = 0;

  // The message interface of function 0.
  std::deque<uint32_t> hostBuffer_, firmwareBuffer_;
  uint8_t hostWrite_ = 0, hostRead_ = 0, firmwareWrite_ = 0, firmwareRead_ = 0;
  bool hostReset_ = false, hostReady_ = false, hostInterrupt_ = false, hostInterruptEnable_ = false;
  bool firmwareReset_ = false, firmwareReady_ = true;
  std::vector<uint8_t> partial_;
  bool partialStarted_ = false;
  uint8_t partialHost_ = 0, partialClient_ = 0;
  std::deque<std::vector<uint32_t>> pending_;
  std::vector<Machine::EventId> events_;
  unsigned hostResets_ = 0;
  uint64_t generation_ = 0;  // counts interface resets: a reply due before one is dropped
};

}  // namespace sim
