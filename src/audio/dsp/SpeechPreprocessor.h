// Speech preprocessor: noise suppression, residual-echo suppression,
// automatic gain, output limiting and a voice decision on frames of 16-bit
// mono PCM, processed in place with a delay of exactly one frame.
//
// Plain functions over an opaque state record. A state (and the FFT table it
// owns) serves one caller at a time; there is no lock inside.
#pragma once

#include <cstdint>

namespace KivVoice {

struct SpeexPreprocessorState;
struct SpeexEchoCancellerState;

// Control requests of speex_preprocess_ctl. "int" values point to an int32,
// "float" values to a float; GET requests write the value, SET requests read
// it (the probability requests also write back the clamped value).
enum {
    PP_SET_DENOISE = 0,               // int
    PP_GET_DENOISE = 1,               // int out
    PP_SET_AGC = 2,                   // int
    PP_GET_AGC = 3,                   // int out
    PP_SET_VAD = 4,                   // int
    PP_GET_VAD = 5,                   // int out
    PP_SET_AGC_LEVEL = 6,             // float, 1 .. 32768
    PP_GET_AGC_LEVEL = 7,             // float out
    PP_SET_DEREVERB = 8,              // int (stored and reported only)
    PP_GET_DEREVERB = 9,              // int out
    // 10 .. 13 are accepted and do nothing.
    PP_SET_PROB_START = 14,           // int percent, clamped to 0 .. 100
    PP_GET_PROB_START = 15,           // int out
    PP_SET_PROB_CONTINUE = 16,        // int percent, clamped to 0 .. 100
    PP_GET_PROB_CONTINUE = 17,        // int out
    PP_SET_NOISE_SUPPRESS = 18,       // int dB (stored as -|value|)
    PP_GET_NOISE_SUPPRESS = 19,       // int out
    PP_SET_ECHO_SUPPRESS = 20,        // int dB (stored as -|value|)
    PP_GET_ECHO_SUPPRESS = 21,        // int out
    PP_SET_ECHO_SUPPRESS_ACTIVE = 22, // int dB (stored as -|value|)
    PP_GET_ECHO_SUPPRESS_ACTIVE = 23, // int out
    PP_SET_ECHO_STATE = 24,           // the pointer itself is the canceller; null detaches
    PP_GET_ECHO_STATE = 25,           // SpeexEchoCancellerState* out
    PP_SET_AGC_INCREMENT = 26,        // int dB per second
    PP_GET_AGC_INCREMENT = 27,        // int out
    PP_SET_AGC_DECREMENT = 28,        // int dB per second
    PP_GET_AGC_DECREMENT = 29,        // int out
    PP_SET_AGC_MAX_GAIN = 30,         // int dB
    PP_GET_AGC_MAX_GAIN = 31,         // int out
    PP_GET_AGC_LOUDNESS = 33,         // int out
    PP_GET_AGC_GAIN = 35,             // int out, dB
    PP_GET_PSD_SIZE = 37,             // int out
    PP_GET_PSD = 39,                  // int array out (frame length entries)
    PP_GET_NOISE_PSD_SIZE = 41,       // int out
    PP_GET_NOISE_PSD = 43,            // int array out (frame length entries)
    PP_GET_PROB = 45,                 // int out, percent
    PP_SET_AGC_TARGET = 46,           // int, 1 .. 32768
    PP_GET_AGC_TARGET = 47,           // int out
    PP_SET_OUTPUT_LIMITER = 48,       // int
    PP_GET_OUTPUT_LIMITER = 49        // int out
};

// Makes a state for frames of frameLength samples at sampleRate Hz. Returns
// null for a frame length below 2, a rate that is not positive, or when memory
// runs out.
SpeexPreprocessorState* speex_preprocess_create(int frameLength, int sampleRate);

// Frees the state and everything it owns (not an attached echo canceller).
// A null state is accepted.
void speex_preprocess_destroy(SpeexPreprocessorState* st);

// Processes one frame in place (the output is the previous frame's input,
// cleaned) and returns the voice decision: 1 voice, 0 no voice.
int speex_preprocess_frame(SpeexPreprocessorState* st, int16_t* samples);

// Reads or changes a setting. Returns 0 for a known request, -1 for an
// unknown one, a null state, or a null value where the request needs one.
int speex_preprocess_ctl(SpeexPreprocessorState* st, int request, void* value);

// The preprocessor's float-to-sample conversion: truncation toward zero,
// saturated to the 16-bit range, NaN to 0.
int16_t preprocess_float_to_int16(float v);

}  // namespace KivVoice
