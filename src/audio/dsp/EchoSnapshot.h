// Echo-canceller snapshot: the complete state of a canceller as a byte block
// that turns back into a canceller continuing exactly where the saved one
// stood (weights, spectra, statistics, step sizes, FFT table).
//
// Layout, little-endian, no padding (N frame size, W = 2N, M blocks):
//   20-byte header    N, N*(M-1)+1, mic count, speaker count, foreground flag
//   208-byte image    the 52 fields of SpeexEchoCancellerState, 4 bytes each,
//                     in record order (array references carry no information)
//   FFT table block   as fft_table_save writes it for the table of length W
//   arrays            every array of the record, whole, in snapshot order
//                     (the foreground weights only when the flag is 1)
// For one microphone and one speaker the size is 24NM + 142N + 4M + 408.
//
// A block read from outside is checked completely before anything of it is
// used. No diagnostics; every failure is the result 0.
#pragma once

#include <cstdint>

#include "audio/dsp/EchoCanceller.h"

namespace KivVoice {

struct EchoSnapshotHeader {
    int32_t frameSize;     // N
    int32_t filterLength;  // N*(M-1)+1: (filterLength + N - 1) / N gives M back
    int32_t micCount;
    int32_t speakerCount;
    int32_t foreground;    // 1 when the foreground weight set is present
};

enum : int {
    kEchoSnapshotHeaderBytes = 20,
    kEchoSnapshotImageBytes = 208,
};

// Snapshot size for the header's N, M and flag with the state's channel
// counts and FFT table; 0 for a null argument or a size beyond int.
int speex_echo_snapshot_size(const SpeexEchoCancellerState* state, const EchoSnapshotHeader* header);

// With a null buffer: *size = the snapshot size, result 0 (a size query).
// Otherwise writes the snapshot and returns 1 when *size holds at least the
// snapshot size (*size is left as it is); 0 and nothing written when it holds
// less, or for a null state or size.
int speex_echo_snapshot_save(const SpeexEchoCancellerState* state, unsigned char* buffer, int* size);

// Makes a new canceller from a snapshot of exactly *size bytes and places it
// in *slot; returns 1. Returns 0 for a null argument or a block shorter than
// the header (slot unchanged), for a header with a zero or impossible shape
// (slot unchanged), and for a block that does not match its header or holds
// values no canceller can have (slot set to null; nothing is allocated before
// the block's size and shape have been checked). Pass a slot of your own and
// adopt the canceller only on success: whatever the slot held is overwritten,
// not destroyed.
int speex_echo_snapshot_restore(SpeexEchoCancellerState** slot, const unsigned char* block, const unsigned* size);

}  // namespace KivVoice
