// codec_ffmpeg.cpp - qvaudio's Linux codec layer: decoding with libavformat /
// libavcodec, MP3 encoding with LAME into memory.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}
#include <lame/lame.h>

#include "codec.h"
#include "qvaudio.h"

// Turns an audio file into interleaved floats, and 16-bit stereo PCM into an MP3 held in memory.
// On the decoding side codec_open has open_stream find the first audio stream and decode one frame
// ahead, which settles channels and rate; codec_read then drains that buffer through copy_decoded,
// which calls refill when it is used up. Refill pulls frames from the decoder, feeds it packets
// when it asks for more, and take_frame converts each frame into the shared buffer. On the
// encoding side the order is mp3_begin, any number of mp3_write calls, mp3_finish to take the
// bytes, then mp3_free.
int codec_startup() {
    av_log_set_level(AV_LOG_QUIET);  // the tool's own messages only
    return 0;
}

// Nothing to undo: codec_startup sets a log level and holds no resource.
void codec_shutdown() {}

// Goes through uint32_t so a negative code prints as eight hex digits even where unsigned long has
// 64 bits: -22 gives 0xffffffea.
static unsigned long hr(int code) { return (unsigned long)(uint32_t)code; }

// ---- decoding -------------------------------------------------------------

struct codec_stream {
    // The pointers start null, and codec_close copes with any of them still null, so a half-opened
    // stream can be closed.
    AVFormatContext* fmt;
    AVCodecContext* ctx;
    AVPacket* pkt;
    AVFrame* frame;
    int si;      // the audio stream
    float* buf;  // converted frames of the last decoded frame
    // Frames, except cap, which counts floats. buf_pos == buf_frames means used up, which is when
    // copy_decoded calls refill.
    uint64_t buf_frames, buf_pos, cap;
    uint32_t channels;  // from the first decoded frame
    uint32_t rate;
    bool flushed;  // the decoder was told the input ended
    bool done;     // and gave everything
};

// Scale of an integer sample format to full scale +-1.0.
template <class T>
static void convert(const AVFrame* f, bool planar, uint32_t ch, int n, float scale, float offset, float* out) {
    // Planar frames keep one plane per channel, so the samples are interleaved here: with 2
    // channels, sample 3 of channel 1 lands in out[7]. Packed frames are already in that order,
    // all in plane 0.
    if (planar) {
        for (uint32_t c = 0; c < ch; c++) {
            const T* src = (const T*)f->extended_data[c];
            for (int i = 0; i < n; i++) out[(size_t)i * ch + c] = ((float)src[i] - offset) * scale;
        }
    } else {
        const T* src = (const T*)f->extended_data[0];
        for (size_t i = 0; i < (size_t)n * ch; i++) out[i] = ((float)src[i] - offset) * scale;
    }
}

// Converts a decoded frame into buf; 0 ok, 1 with msg set, 2 after qva_fail().
static int take_frame(codec_stream* d, const AVFrame* f, char* msg, size_t len) {
    uint32_t ch = (uint32_t)f->ch_layout.nb_channels;
    uint32_t rate = (uint32_t)f->sample_rate;
    int fmt = f->format;
    // The format is checked before the switch below, whose default case takes whatever is left to
    // be double.
    bool known = fmt >= 0 && av_get_packed_sample_fmt((AVSampleFormat)fmt) != AV_SAMPLE_FMT_NONE &&
                 av_get_bytes_per_sample((AVSampleFormat)fmt) > 0;
    // Both zero means no frame has been seen yet, so this one sets the format. Every later frame
    // must match it, because the caller was told one rate and channel count for the whole file.
    if (d->channels == 0 && d->rate == 0) {
        d->channels = ch;
        d->rate = rate;
    }
    if (ch == 0 || rate == 0 || !known || ch != d->channels || rate != d->rate) {
        snprintf(msg, len, "unexpected decoder output (%u ch, %u Hz, %u bit)", ch, rate,
                 known ? (unsigned)av_get_bytes_per_sample((AVSampleFormat)fmt) * 8 : 0u);
        return 1;
    }
    uint64_t need = (uint64_t)f->nb_samples * ch;
    if (need > d->cap) {
        // Keeps the byte count below from wrapping where size_t has 32 bits. The + 1 turns
        // qva_fail's result into 2, the code for an error already reported.
        if (need > SIZE_MAX / sizeof(float)) return qva_fail("out of memory (%zu bytes)", (size_t)SIZE_MAX) + 1;
        float* grown = (float*)qva_realloc(d->buf, (size_t)need * sizeof(float));
        if (!grown) return 2;
        // buf and cap change together and only on success, so codec_close still has a valid
        // pointer to free after a failure.
        d->buf = grown;
        d->cap = need;
    }
    int n = f->nb_samples;
    float* out = d->buf;
    bool planar = av_sample_fmt_is_planar((AVSampleFormat)fmt);
    switch (av_get_packed_sample_fmt((AVSampleFormat)fmt)) {
    // Unsigned 8-bit is centred on 128, hence the offset: 0 becomes -1.0, 128 becomes 0.0 and 255
    // about 0.992. The signed formats are centred on zero and need just the scale, such as -32768
    // * 2^-15 = -1.0.
    case AV_SAMPLE_FMT_U8: convert<uint8_t>(f, planar, ch, n, 1.0f / 128.0f, 128.0f, out); break;
    case AV_SAMPLE_FMT_S16: convert<int16_t>(f, planar, ch, n, 0x1p-15f, 0.0f, out); break;
    case AV_SAMPLE_FMT_S32: convert<int32_t>(f, planar, ch, n, 0x1p-31f, 0.0f, out); break;
    case AV_SAMPLE_FMT_S64: convert<int64_t>(f, planar, ch, n, 0x1p-63f, 0.0f, out); break;
    case AV_SAMPLE_FMT_FLT: convert<float>(f, planar, ch, n, 1.0f, 0.0f, out); break;
    default: convert<double>(f, planar, ch, n, 1.0f, 0.0f, out); break;
    }
    d->buf_frames = (uint64_t)n;
    d->buf_pos = 0;
    return 0;
}

// Decodes until buf holds frames or the stream ended; 0, 1 (msg) or 2.
static int refill(codec_stream* d, char* msg, size_t len) {
    while (!d->done) {
        // Frames are asked for before packets are sent, since one packet can yield several frames.
        // EAGAIN means the decoder has nothing more until it gets input.
        int e = avcodec_receive_frame(d->ctx, d->frame);
        if (e >= 0) {
            int rc = take_frame(d, d->frame, msg, len);
            av_frame_unref(d->frame);
            if (rc) return rc;
            // A frame without samples is skipped, so a return of 0 means either frames in buf or
            // done.
            if (d->buf_frames) return 0;
            continue;
        }
        if (e == AVERROR_EOF) {
            d->done = true;
            return 0;
        }
        if (e != AVERROR(EAGAIN)) {
            snprintf(msg, len, "decode error (0x%08lx)", hr(e));
            return 1;
        }
        // After the flush there is no input left to give, so a decoder still asking for some
        // counts as finished; otherwise the loop would go on reading at the end of the file.
        if (d->flushed) {
            d->done = true;
            return 0;
        }
        e = av_read_frame(d->fmt, d->pkt);
        if (e == AVERROR_EOF) {
            // A null packet puts the decoder into draining mode, so the frames it still holds back
            // come out on the next rounds instead of being lost.
            avcodec_send_packet(d->ctx, nullptr);
            d->flushed = true;
            continue;
        }
        if (e < 0) {
            snprintf(msg, len, "decode error (0x%08lx)", hr(e));
            return 1;
        }
        // Packets of other streams may still arrive despite the discard setting, and must not
        // reach this decoder.
        if (d->pkt->stream_index == d->si) {
            e = avcodec_send_packet(d->ctx, d->pkt);
            if (e < 0 && e != AVERROR(EAGAIN)) {
                av_packet_unref(d->pkt);
                snprintf(msg, len, "decode error (0x%08lx)", hr(e));
                return 1;
            }
        }
        // Each packet read must be unreferenced before pkt is used again, whether it was sent or
        // skipped.
        av_packet_unref(d->pkt);
    }
    return 0;
}

// Returns 0, 1 with msg set, or 2 after qva_fail(). On failure it leaves what it has opened in d,
// for codec_open to release through codec_close.
static int open_stream(codec_stream* d, const char* path, char* msg, size_t len) {
    int e = avformat_open_input(&d->fmt, path, nullptr, nullptr);
    if (e >= 0) e = avformat_find_stream_info(d->fmt, nullptr);
    if (e < 0) {
        snprintf(msg, len, "FFmpeg cannot open it (0x%08lx)", hr(e));
        return 1;
    }
    int si = -1;
    // The first audio stream wins and the rest are discarded while demuxing: with cover art as
    // stream 0 and audio as 1 and 2, si becomes 1.
    for (unsigned i = 0; i < d->fmt->nb_streams; i++) {
        if (si < 0 && d->fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) si = (int)i;
        else d->fmt->streams[i]->discard = AVDISCARD_ALL;
    }
    if (si < 0) {
        snprintf(msg, len, "no decoder for this audio format (0x%08lx)", hr(AVERROR_STREAM_NOT_FOUND));
        return 1;
    }
    d->si = si;
    const AVCodecParameters* par = d->fmt->streams[si]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) {
        snprintf(msg, len, "no decoder for this audio format (0x%08lx)", hr(AVERROR_DECODER_NOT_FOUND));
        return 1;
    }
    d->ctx = avcodec_alloc_context3(codec);
    d->pkt = av_packet_alloc();
    d->frame = av_frame_alloc();
    if (!d->ctx || !d->pkt || !d->frame) return qva_fail("out of memory (%zu bytes)", sizeof(AVCodecContext)) + 1;
    e = avcodec_parameters_to_context(d->ctx, par);
    if (e >= 0) {
        // Just a request, which a decoder may ignore; take_frame therefore handles the other
        // formats as well.
        d->ctx->request_sample_fmt = AV_SAMPLE_FMT_FLT;
        d->ctx->thread_count = 1;
        e = avcodec_open2(d->ctx, codec, nullptr);
    }
    if (e < 0) {
        snprintf(msg, len, "no decoder for this audio format (0x%08lx)", hr(e));
        return 1;
    }
    if (d->ctx->ch_layout.nb_channels <= 0 || d->ctx->sample_rate <= 0) {
        snprintf(msg, len, "unexpected decoder output (%u ch, %u Hz, %u bit)",
                 (unsigned)(d->ctx->ch_layout.nb_channels > 0 ? d->ctx->ch_layout.nb_channels : 0),
                 (unsigned)(d->ctx->sample_rate > 0 ? d->ctx->sample_rate : 0), 32u);
        return 1;
    }
    // The format of the first decoded frame is the stream's; an empty stream keeps the
    // decoder's.
    int rc = refill(d, msg, len);
    // The frame decoded by this first refill stays in buf and is what the first codec_read hands
    // out, so looking ahead loses no audio.
    if (rc == 0 && d->channels == 0) {
        d->channels = (uint32_t)d->ctx->ch_layout.nb_channels;
        d->rate = (uint32_t)d->ctx->sample_rate;
    }
    return rc;
}

void codec_close(codec_stream* d) {
    if (!d) return;
    av_frame_free(&d->frame);
    av_packet_free(&d->pkt);
    avcodec_free_context(&d->ctx);
    avformat_close_input(&d->fmt);
    free(d->buf);
    delete d;
}

int codec_open(const char* path, codec_stream** out, uint32_t* channels, uint32_t* rate, char* msg, size_t len) {
    // The braces zero every field, which both codec_close and the first-frame test in take_frame
    // depend on. The caller's outputs are written only once the open has succeeded.
    codec_stream* d = new (std::nothrow) codec_stream{};
    if (!d) return qva_fail("out of memory (%zu bytes)", sizeof(codec_stream)) + 1;
    int rc = open_stream(d, path, msg, len);
    if (rc) {
        codec_close(d);
        return rc;
    }
    *channels = d->channels;
    *rate = d->rate;
    *out = d;
    return 0;
}

int64_t codec_read(codec_stream* d, float* out, uint32_t max, char* msg, size_t len) {
    return copy_decoded(d, out, max, refill, msg, len);
}

double codec_progress(codec_stream* d) {
    // Measured in bytes read from the file, so it runs somewhat ahead of the audio handed out: 3
    // MB into a 12 MB file is 0.25. Without an I/O context or a known size the result is 0.
    int64_t total = d->fmt->pb ? avio_size(d->fmt->pb) : 0;
    return total > 0 ? (double)avio_tell(d->fmt->pb) / (double)total : 0.0;
}

// ---- MP3 encoding -----------------------------------------------------------

struct mp3_encoder {
    lame_global_flags* lame;
    // Allocated by reserve on first use; size <= cap holds throughout, and new output is appended
    // at buf + size.
    uint8_t* buf;  // the encoded stream so far
    size_t size, cap;
};

// Bitrates of MPEG-1 Layer III; LAME would silently round any other.
static const int mpeg1_kbps[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};

// LAME's quality setting: 3, the default of the lame program.
enum { LAME_QUALITY = 3 };

int mp3_begin(const char* out_path, const char* tmp_path, int kbps, mp3_encoder** encp) {
    (void)out_path;
    (void)tmp_path;  // the stream is kept in memory
    bool offered = false;
    for (int k : mpeg1_kbps) offered |= k == kbps;
    // Checked before anything is allocated, so this return has nothing to free.
    if (!offered) return qva_fail("the MP3 encoder refused %d kbps 44.1 kHz stereo (0x%08lx)", kbps, hr(EINVAL));

    mp3_encoder* enc = (mp3_encoder*)qva_alloc(sizeof(mp3_encoder));
    if (!enc) return 1;
    *enc = mp3_encoder{};
    enc->lame = lame_init();
    if (!enc->lame) {
        free(enc);
        return qva_fail("out of memory (%zu bytes)", (size_t)0);
    }
    lame_set_in_samplerate(enc->lame, QVA_RATE);
    lame_set_out_samplerate(enc->lame, QVA_RATE);
    lame_set_num_channels(enc->lame, 2);
    lame_set_mode(enc->lame, JOINT_STEREO);
    lame_set_VBR(enc->lame, vbr_off);
    lame_set_brate(enc->lame, kbps);
    lame_set_quality(enc->lame, LAME_QUALITY);
    // No ID3 tag may come first: mp3_finish writes the Info frame over the very start of the
    // buffer.
    lame_set_write_id3tag_automatic(enc->lame, 0);
    lame_set_bWriteVbrTag(enc->lame, 1);  // Info frame: decoders drop the encoder delay
    // Applies the settings above, so it has to follow them and precede any encoding.
    int e = lame_init_params(enc->lame);
    if (e < 0) {
        mp3_free(enc);
        return qva_fail("the MP3 encoder refused %d kbps 44.1 kHz stereo (0x%08lx)", kbps, hr(e));
    }
    *encp = enc;
    return 0;
}

// Makes room for `more` bytes after size. The extra half of cap keeps reallocations rare over many
// writes: with cap 8640 and more 8640, the new cap is 21600.
static int reserve(mp3_encoder* enc, size_t more) {
    if (enc->cap - enc->size >= more) return 0;
    size_t cap = enc->cap + enc->cap / 2 + more;
    uint8_t* grown = (uint8_t*)qva_realloc(enc->buf, cap);
    if (!grown) return 1;
    enc->buf = grown;
    enc->cap = cap;
    return 0;
}

int mp3_write(mp3_encoder* enc, const int16_t* pcm, uint32_t frames, uint64_t first_frame) {
    (void)first_frame;
    // For 1152 frames this is 1440 + 7200 = 8640 bytes.
    size_t room = (size_t)frames * 5 / 4 + 7200;  // LAME's worst case
    if (reserve(enc, room)) return 1;
    // Takes frames, not single samples, and returns the bytes written. That may be 0 while LAME
    // gathers a full MP3 frame; negative is an error.
    int n = lame_encode_buffer_interleaved(enc->lame, (short*)pcm, (int)frames, enc->buf + enc->size, (int)room);
    if (n < 0) return qva_fail("MP3 encode failed (0x%08lx)", hr(n));
    enc->size += (size_t)n;
    return 0;
}

// Ends the encoder's use: afterwards only mp3_free may follow, since the buffer belongs to the
// caller.
int mp3_finish(mp3_encoder* enc, uint8_t** data, size_t* size) {
    if (reserve(enc, 7200)) return 1;
    int n = lame_encode_flush(enc->lame, enc->buf + enc->size, 7200);
    if (n < 0) return qva_fail("MP3 finalize failed (0x%08lx)", hr(n));
    enc->size += (size_t)n;
    // The first frame was reserved for the Info tag; fill it in now.
    uint8_t tag[2880];
    // Asked for after the flush, when the stream's totals are known. LAME returns the size it
    // needs if tag is too small, and 0 if there is no tag, so the copy happens only for a size
    // that fits both buffers.
    size_t t = lame_get_lametag_frame(enc->lame, tag, sizeof tag);
    if (t > 0 && t <= sizeof tag && t <= enc->size) memcpy(enc->buf, tag, t);
    *data = enc->buf;
    *size = enc->size;
    // Cleared so that mp3_free does not free the block the caller now owns.
    enc->buf = nullptr;
    return 0;
}

// Also used on a partly built encoder, and after mp3_finish, when buf is null.
void mp3_free(mp3_encoder* enc) {
    if (!enc) return;
    if (enc->lame) lame_close(enc->lame);
    free(enc->buf);
    free(enc);
}
