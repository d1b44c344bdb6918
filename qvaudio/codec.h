// codec.h - the platform decoder and MP3 encoder behind qvaudio: FFmpeg and LAME
// on Linux (codec_ffmpeg.cpp), Media Foundation on Windows (codec_mf.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dsp.h"

// Process start-up for both commands; 1 after qva_fail() when unavailable.
int codec_startup();
void codec_shutdown();

// A file being decoded to interleaved floats at the file's own rate and channels.
// codec_open returns 0, 1 with the bare reason (no file name) in msg, or 2 after
// qva_fail(). codec_read decodes up to `max` frames into out: the count, 0 at the end,
// -1 with the reason in msg, or -2 after qva_fail().
struct codec_stream;
int codec_open(const char* path, codec_stream** s, uint32_t* channels, uint32_t* rate, char* msg, size_t msg_len);
int64_t codec_read(codec_stream* s, float* out, uint32_t max, char* msg, size_t msg_len);
double codec_progress(codec_stream* s);  // 0..1, as far as the decoder can tell
void codec_close(codec_stream* s);

// codec_read of both decoders: copies buffered frames out, calling refill(d, msg, len)
// (0, 1 with msg, 2 after qva_fail()) whenever the buffer is used up.
template <class S, class R>
int64_t copy_decoded(S* d, float* out, uint32_t max, R refill, char* msg, size_t len) {
    uint64_t got = 0;
    while (got < max) {
        if (d->buf_pos == d->buf_frames) {
            if (d->done) break;
            int rc = refill(d, msg, len);
            if (rc) return -rc;
            continue;
        }
        uint64_t n = d->buf_frames - d->buf_pos;
        if (n > max - got) n = max - got;
        memcpy(out + got * d->channels, d->buf + d->buf_pos * d->channels, (size_t)(n * d->channels) * sizeof(float));
        d->buf_pos += n;
        got += n;
    }
    return (int64_t)got;
}

// MP3 encoder: 44.1 kHz stereo at kbps from 16-bit samples. Each call returns 0,
// or 1 after qva_fail(). mp3_finish hands over the encoder's whole output
// (malloc'd; the caller cleans it and writes it to `tmp_path`, a new file of its own
// beside the output that the encoder may use until then).
struct mp3_encoder;
int mp3_begin(const char* out_path, const char* tmp_path, int kbps, mp3_encoder** enc);
int mp3_write(mp3_encoder* enc, const int16_t* pcm, uint32_t frames, uint64_t first_frame);
int mp3_finish(mp3_encoder* enc, uint8_t** data, size_t* size);
void mp3_free(mp3_encoder* enc);
