// codec.h - the platform decoder and MP3 encoder behind qvaudio: FFmpeg and LAME
// on Linux (codec_ffmpeg.cpp), Media Foundation on Windows (codec_mf.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp.h"

// Process start-up for both commands; 1 after qva_fail() when unavailable.
int codec_startup();
void codec_shutdown();

// Decodes a file to interleaved floats at the file's own rate and channels.
// On failure returns 1 and puts the bare reason (no file name) in msg.
int codec_decode(const char* path, audio_data* out, char* msg, size_t msg_len);

// MP3 encoder: 44.1 kHz stereo at kbps from 16-bit samples. Each call returns 0,
// or 1 after qva_fail(). mp3_finish hands over the encoder's whole output
// (malloc'd; the caller cleans it and writes the final file).
struct mp3_encoder;
int mp3_begin(const char* out_path, int kbps, mp3_encoder** enc);
int mp3_write(mp3_encoder* enc, const int16_t* pcm, uint32_t frames, uint64_t first_frame);
int mp3_finish(mp3_encoder* enc, uint8_t** data, size_t* size);
void mp3_free(mp3_encoder* enc);
