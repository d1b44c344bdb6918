// dsp.h - qvaudio's signal processing: stereo reduction, mixing, resampling to 44.1 kHz,
// trimming, loudness, limiter, dither. Each stage is a streaming state fed in chunks
// (the prepare pipeline); the whole-signal functions run the same states over one buffer.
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
    double gain_db;     // applied gain after the clamp
    double peak_in_db;  // input peak in dBFS, -200 for digital silence
    bool limited;       // the limiter lowered at least one frame
};

// A growable buffer of stereo frames (malloc).
struct frame_buf {
    float* s;
    uint64_t frames;  // frames held
    uint64_t cap;     // frames allocated
};
int frame_buf_reserve(frame_buf* b, uint64_t frames);  // room for `frames` more
int frame_buf_append(frame_buf* b, const float* s, uint64_t frames);
void frame_buf_drop(frame_buf* b, uint64_t frames);  // removes the oldest frames
void frame_buf_free(frame_buf* b);

// Every function returning int gives 0 on success, or 1 after qva_fail() recorded why
// (only allocation can fail here).
void audio_free(audio_data* a);
// Frames of `channels` interleaved samples to stereo; out may equal in.
void stereo_frames(const float* in, uint32_t channels, uint64_t frames, float* out);
int to_stereo(audio_data* a);                           // any channel count >= 1 to 2 (in place)
int mix_into(audio_data* work, const audio_data* add);  // stereo + stereo, aligned at the start

// Resampler of a stereo stream at `rate` to QVA_RATE. Input arrives in chunks; every
// output frame whose input window is complete is appended to `out`.
struct resampler {
    uint32_t rate;
    double step;      // input frames per output frame
    uint32_t half;    // u: half the taps
    uint32_t padded;  // taps rounded up to a multiple of 8
    float* tab;       // 1025 phase rows of padded taps, each group of eight in kernel order
    float* window;    // 2 * padded floats for frames near the ends
    frame_buf in;     // input frames from in_base on
    uint64_t in_base;
    uint64_t next;  // index of the next output frame
};
int resampler_init(resampler* r, uint32_t rate);
int resampler_push(resampler* r, const float* in, uint64_t frames, frame_buf* out);
int resampler_finish(resampler* r, frame_buf* out);  // the input has ended
void resampler_free(resampler* r);
int resample_44k(audio_data* a);  // stereo at any rate to QVA_RATE

// Trimming: quiet frames (both channels under TRIM_QUIET) at the ends go, TRIM_MARGIN
// frames of them stay on each side, and FADE_FRAMES at each end are faded.
constexpr float TRIM_QUIET = 0.00178f;
constexpr uint64_t TRIM_MARGIN = 2205, FADE_FRAMES = 220;
bool frame_is_loud(const float* frame);
// Applies the end fades to frames [from, from + frames) of a kept range of `kept` frames.
void apply_fades(float* s, uint64_t from, uint64_t frames, uint64_t kept);
void trim_silence(audio_data* a);  // trims, keeps margins, fades the ends

// Integrated loudness, fed with the frames of the final (trimmed) signal in order.
struct loudness_meter {
    double z[2][4];   // biquad states per channel: stage 1 (z1, z2), stage 2 (z1, z2)
    double acc;       // sum of squares of the open sub-block
    uint64_t in_sub;  // frames in the open sub-block
    double* p;        // mean square of each whole sub-block
    uint64_t subs, cap;
};
void meter_init(loudness_meter* m);
int meter_add(loudness_meter* m, const float* s, uint64_t frames);
bool meter_result(const loudness_meter* m, double* lufs);  // false: no measurement
void meter_free(loudness_meter* m);
bool measure_loudness(const audio_data* a, double* lufs);  // false: no measurement

// Trim and loudness in one pass over the untrimmed signal: holds back only the frames
// whose fate (margin, fade or cut) is not known yet.
struct track_scan {
    bool trim;
    bool started;    // a loud frame was seen
    uint64_t pos;    // frames seen
    uint64_t first;  // first kept frame (once started)
    uint64_t end;    // one past the last loud frame
    frame_buf held;  // frames from held_base to pos, not yet metered
    uint64_t held_base;
    loudness_meter meter;
};
void scan_init(track_scan* t, bool trim);
int scan_add(track_scan* t, const float* s, uint64_t frames);
// Ends the scan: the kept frames [*first, *last) and their loudness (false: none).
int scan_finish(track_scan* t, uint64_t* first, uint64_t* last, bool* measured, double* lufs);
void scan_free(track_scan* t);

// Gain towards the target and the look-ahead peak limiter, streaming: each frame leaves
// LIMIT_AHEAD frames after it arrived.
constexpr uint64_t LIMIT_AHEAD = 220;
struct limiter {
    enum { RING = 256 };  // > LIMIT_AHEAD + 1
    float g;
    uint64_t pushed, done;  // frames in, frames out
    float need[RING], m[RING], held[RING * 2];
    uint64_t queue[RING];  // monotonic index queue of the window minimum
    uint64_t head, tail;
    double r, sum;
    float peak;
    bool limited;
    double gain_db;
};
double clamp_gain_db(double target, double lufs);
void limiter_init(limiter* l, double target, double lufs);
// Takes `frames` frames and writes the ones that leave to out; returns their count.
// out may be in itself when it is `done` frames into the same buffer.
uint64_t limiter_push(limiter* l, const float* in, uint64_t frames, float* out);
uint64_t limiter_finish(limiter* l, float* out);  // the rest (at most LIMIT_AHEAD frames)
void limiter_result(const limiter* l, gain_result* out);
int apply_gain_and_limit(audio_data* a, double target, double lufs, gain_result* out);

int16_t dither_s16(float x, uint32_t* seed);
void dither_block(const float* in, size_t samples, int16_t* out, uint32_t* seed);

constexpr uint32_t DITHER_SEED = 22222;

// Resampler internals, exposed for tests: taps per phase for a rate and the output length.
uint32_t resample_half_length(uint32_t rate);
uint64_t resample_out_frames(uint64_t frames, uint32_t rate);
// The filter kernels (16-, 8- and 4-wide where built): kernel k applied to row t[0] and
// samples x[0] (n of them) into one, and to both rows and sample runs at once into two;
// false when this processor cannot run it.
int resample_kernel_count();
bool resample_kernel_run(int kernel, const float* const t[2], const float* const x[2], uint32_t n, float one[2],
                         float two[4]);

// Progress of a long stage: fraction 0..1. Set by the caller; NULL draws nothing.
typedef void (*progress_fn)(double fraction);
extern progress_fn dsp_progress;
