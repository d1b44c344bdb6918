// qvaudio.h - the music tool's frame: failure reporting, decoding, the prepare
// pipeline, the MP3 clean-up and the command line, shared by the program and its tests.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "dsp.h"

enum { QVA_MAX_INPUTS = 64 };
// Frames of the mix the first pass of prepare keeps for the second (256 MiB, about 12.7
// minutes); a longer mix is decoded again.
constexpr uint64_t QVA_KEEP_FRAMES = 1 << 25;

// Records the message of a failure (printf-style) and returns 1; the CLI prints it.
#ifdef __MINGW32__
#define QVA_PRINTF __attribute__((format(gnu_printf, 1, 2)))
#else
#define QVA_PRINTF __attribute__((format(printf, 1, 2)))
#endif
int qva_fail(const char* fmt, ...) QVA_PRINTF;
const char* qva_error();
void* qva_alloc(size_t bytes);             // NULL after "out of memory (%zu bytes)"
void* qva_realloc(void* p, size_t bytes);  // as qva_alloc; p stays valid on failure

// Progress line on standard error, drawn only when it is a terminal.
void progress_begin(const char* stage, const char* name);
void progress_update(double fraction);
void progress_end();

// Decodes a whole file only to count its frames (probe): Ogg Vorbis through stb_vorbis,
// everything else through the platform decoder. Fails with "<base name>: <text>".
int probe_file(const char* path, uint32_t* rate, uint32_t* channels, uint64_t* frames);

struct prepare_options {
    const char* out;  // NULL: missing
    double lufs;
    int kbps;
    bool trim;
    int inputs;
    const char* input[QVA_MAX_INPUTS];
};

struct prepare_result {
    uint64_t samples;
    double seconds;
    double lufs_in;
    gain_result gain;
    long bytes;
};

// What the first pass of prepare finds: the kept range [first, last) of the mix and its
// loudness.
struct first_pass {
    uint64_t first, last;
    double lufs;
};

// Called with each chunk of the final float signal before dither (on the worker thread)
// and with each dithered chunk (on the calling thread); a test and benchmark seam (NULL
// in the program). keep_frames, when not 0, lowers the limit of the kept mix. found, when
// set, receives what the first pass found; known, when set, stands for the first pass,
// which is skipped (the second pass decodes and mixes the inputs).
struct prepare_hooks {
    void (*on_signal)(void* ctx, const float* s, size_t frames);
    void (*on_pcm)(void* ctx, const int16_t* pcm, size_t frames);
    void* ctx;
    uint64_t keep_frames;
    first_pass* found;
    const first_pass* known;
};

void prepare_defaults(prepare_options* o);
// Scans the arguments after the command word; returns 0, or 1 when --out or inputs are missing.
int parse_prepare_args(int argc, char** argv, prepare_options* o);
// Two passes: the first decodes and mixes the inputs, finds the kept range and its
// loudness and keeps the mix when it fits; the second (on a worker thread) takes the
// kept mix (or decodes and mixes again), applies gain and limiter and dithers, while the
// calling thread encodes. An output that is one of the inputs is
// refused before anything is read.
int run_prepare(const prepare_options* o, const prepare_hooks* hooks, prepare_result* r);

// Finds the MP3 frames in an encoder's output: skips ID3v2 tags, drops an ID3v1 tag.
// Returns 0 with [*start, *start + *len), or 1 ("the MP3 encoder wrote no frames").
int mp3_clean_range(const uint8_t* data, size_t size, size_t* start, size_t* len);

std::string base_name(const char* path);

// The whole command line; stdout and stderr texts go to the strings.
// Returns the exit code: 0, 1 for failures, 2 for usage.
int qva_main(int argc, char** argv, std::string* out, std::string* err);
