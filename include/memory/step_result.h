// Results of the memory-initialisation steps. Every step function returns one of these;
// 0 means go on, anything else ends the walk (28 asks the sequencer to walk again).
#pragma once

#include "pi/types.h"

using StepResult = UINT32;

constexpr StepResult StepOk = 0;
constexpr StepResult StepFailed = 1;                      // general failure, expired bounded wait
constexpr StepResult StepBadParameter = 2;                // unknown parameter or option combination
constexpr StepResult StepCasLatencyNotEncodable = 3;      // DDR4 CAS latency without a mode-register code
constexpr StepResult StepNoWindow = 6;                    // a margin search found no passing window
constexpr StepResult StepReceiveEnableWidth = 7;          // receive-enable training
constexpr StepResult StepWriteLeveling = 8;               // write leveling
constexpr StepResult StepWindowTooNarrow = 9;             // passing window narrower than the minimum
constexpr StepResult StepCommandEye = 12;                 // command training
constexpr StepResult StepWriteRecoveryNotEncodable = 13;  // write recovery not encodable in the mode register
constexpr StepResult StepNoDimm = 14;                     // DIMM out of range or absent; type not allowed
constexpr StepResult StepNoChannel = 15;                  // channel out of range or absent
constexpr StepResult StepHandshakeTimeout = 18;           // controller handshake or reset wait expired
constexpr StepResult StepTestErrors = 20;                 // the test engine reported errors
constexpr StepResult StepRatioRejected = 22;              // the memory clock did not take the ratio
constexpr StepResult StepFatal = 23;                      // unsupported module; ends memory initialisation
constexpr StepResult StepRestartFull = 24;                // saved data unusable; restart as a full boot
constexpr StepResult StepRoundtrip = 25;                  // roundtrip latency out of range
constexpr StepResult StepMixedTypes = 26;                 // DIMMs of different memory types
constexpr StepResult StepRetryWalk = 28;                  // margins below target; walk again
constexpr StepResult StepWriteRecoveryMismatch = 29;      // DDR4 tWR not twice tRTP
constexpr StepResult StepUnsupportedDimm = 30;            // registered DIMM, or ECC forced without ECC DIMMs
constexpr StepResult StepNoController = 33;               // no memory-controller record
constexpr StepResult StepTurnaround = 35;                 // turnaround optimisation failed

// Name of a result for logs and traces; "StepUnknown" for a value without a name.
constexpr const char *StepResultName(StepResult Result) {
  switch (Result) {
    case StepOk: return "StepOk";
    case StepFailed: return "StepFailed";
    case StepBadParameter: return "StepBadParameter";
    case StepCasLatencyNotEncodable: return "StepCasLatencyNotEncodable";
    case StepNoWindow: return "StepNoWindow";
    case StepReceiveEnableWidth: return "StepReceiveEnableWidth";
    case StepWriteLeveling: return "StepWriteLeveling";
    case StepWindowTooNarrow: return "StepWindowTooNarrow";
    case StepCommandEye: return "StepCommandEye";
    case StepWriteRecoveryNotEncodable: return "StepWriteRecoveryNotEncodable";
    case StepNoDimm: return "StepNoDimm";
    case StepNoChannel: return "StepNoChannel";
    case StepHandshakeTimeout: return "StepHandshakeTimeout";
    case StepTestErrors: return "StepTestErrors";
    case StepRatioRejected: return "StepRatioRejected";
    case StepFatal: return "StepFatal";
    case StepRestartFull: return "StepRestartFull";
    case StepRoundtrip: return "StepRoundtrip";
    case StepMixedTypes: return "StepMixedTypes";
    case StepRetryWalk: return "StepRetryWalk";
    case StepWriteRecoveryMismatch: return "StepWriteRecoveryMismatch";
    case StepUnsupportedDimm: return "StepUnsupportedDimm";
    case StepNoController: return "StepNoController";
    case StepTurnaround: return "StepTurnaround";
    default: return "StepUnknown";
  }
}
