// dsp.h - qvaudio's signal processing on whole tracks held in memory:
// stereo reduction, mixing, resampling to 44.1 kHz, trimming, loudness, limiter, dither.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t QVA_RATE = 44100;

// Decoded or working audio: interleaved floats, full scale +-1.0. Owns `samples` (malloc).
struct audio_data {
    float* samples;
    uint64_t frames;
    uint32_t channels;
    uint32_t rate;
};

struct gain_result {
    double gain_db;      // applied gain after the clamp
    double peak_in_db;   // input peak in dBFS, -200 for digital silence
    bool limited;        // the limiter lowered at least one frame
};

// Every function returning int gives 0 on success, or 1 after qva_fail() recorded why
// (only allocation can fail here).
void audio_free(audio_data* a);
int to_stereo(audio_data* a);                      // any channel count >= 1 to 2 (in place)
int mix_into(audio_data* work, const audio_data* add); // stereo + stereo, aligned at the start
int resample_44k(audio_data* a);                   // stereo at any rate to QVA_RATE
void trim_silence(audio_data* a);                  // trims, keeps margins, fades the ends
bool measure_loudness(const audio_data* a, double* lufs); // false: no measurement
double clamp_gain_db(double target, double lufs);
int apply_gain_and_limit(audio_data* a, double target, double lufs, gain_result* out);
int16_t dither_s16(float x, uint32_t* seed);
void dither_block(const float* in, size_t samples, int16_t* out, uint32_t* seed);

constexpr uint32_t DITHER_SEED = 22222;

// Resampler internals, exposed for tests: taps per phase for a rate and the output length.
uint32_t resample_half_length(uint32_t rate);
uint64_t resample_out_frames(uint64_t frames, uint32_t rate);

// Progress of a long stage: fraction 0..1. Set by the caller; NULL draws nothing.
typedef void (*progress_fn)(double fraction);
extern progress_fn dsp_progress;
