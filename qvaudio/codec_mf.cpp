// codec_mf.cpp - qvaudio's Windows codec layer: Media Foundation's source reader
// decodes, its sink writer encodes the MP3 (into the caller's temporary file, read back after).
#ifdef _WIN32

#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <propidl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "codec.h"
#include "platform/platform.h"
#include "qvaudio.h"

// Decodes audio files to interleaved 32-bit floats and encodes 16-bit stereo PCM to MP3, both
// through COM objects that release() drops and nulls. codec_startup must succeed before either
// half is used. For decoding, codec_open sets up a source reader that outputs floats, and
// codec_read empties the buffer which refill loads one sample at a time. For encoding, mp3_begin
// configures a sink writer on the temporary file, mp3_write passes it timestamped blocks, and
// mp3_finish closes the file and loads it into memory. In most functions a failed HRESULT skips
// the remaining steps and falls through to the common release code.
template <class T>
static void release(T*& p) {
    if (p) p->Release();
    p = nullptr;
}

static unsigned long code(HRESULT hr) { return (unsigned long)(uint32_t)hr; }

int codec_startup() {
    // RPC_E_CHANGED_MODE means COM is already running on this thread in another threading mode,
    // which is good enough to go on.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr) && hr != RPC_E_CHANGED_MODE) return qva_fail("Media Foundation is not available on this Windows");
    hr = MFStartup(MF_VERSION, MFSTARTUP_LITE);
    if (FAILED(hr)) return qva_fail("Media Foundation is not available on this Windows");
    return 0;
}

// Balances the MFStartup in codec_startup.
void codec_shutdown() { MFShutdown(); }

// ---- decoding ------------------------------------------------------------------

struct codec_stream {
    IMFSourceReader* reader;
    uint32_t channels;
    // duration stays 0 when the file does not tell it; when is the start time of the last sample
    // read.
    LONGLONG duration, when;  // 100-ns units
    float* buf;               // frames of the last sample
    // buf_frames and buf_pos count frames, cap counts floats.
    uint64_t buf_frames, buf_pos, cap;
    bool done;
};

// Reads the next sample into buf; 0 (buf filled or done), 1 with msg, 2 after qva_fail().
static int refill(codec_stream* d, char* msg, size_t len) {
    const DWORD stream = (DWORD)MF_SOURCE_READER_FIRST_AUDIO_STREAM;
    while (!d->done) {
        DWORD flags = 0;
        LONGLONG when = 0;
        IMFSample* sample = nullptr;
        HRESULT hr = d->reader->ReadSample(stream, 0, nullptr, &flags, &when, &sample);
        if (FAILED(hr)) {
            snprintf(msg, len, "decode error (0x%08lx)", code(hr));
            return 1;
        }
        // The end is remembered in done, so later calls return at once without asking the reader
        // again.
        if (flags & MF_SOURCE_READERF_ENDOFSTREAM) {
            release(sample);
            d->done = true;
            return 0;
        }
        // ReadSample can succeed without a sample, for instance at a gap in the stream; that is
        // neither an error nor the end.
        if (!sample) continue;
        d->when = when;
        IMFMediaBuffer* buf = nullptr;
        // A sample may consist of several buffers; this gives one block that can be copied in a
        // single step.
        hr = sample->ConvertToContiguousBuffer(&buf);
        BYTE* p = nullptr;
        DWORD bytes = 0;
        if (SUCCEEDED(hr)) hr = buf->Lock(&p, nullptr, &bytes);
        int rc = 0;
        if (SUCCEEDED(hr)) {
            // 4 is the size of a float, which codec_open made sure of: 4096 bytes of stereo are
            // 512 frames, or 1024 floats. Bytes that do not fill a whole frame are left out.
            uint64_t frames = bytes / ((uint64_t)d->channels * 4);
            uint64_t need = frames * d->channels;
            if (need > d->cap) {
                float* grown = (float*)qva_realloc(d->buf, (size_t)need * sizeof(float));
                if (grown) {
                    d->buf = grown;
                    d->cap = need;
                } else {
                    // Noted instead of returned, so that the buffer is still unlocked and both
                    // objects are released below.
                    rc = 2;
                }
            }
            if (rc == 0) {
                // The data must be copied out while the buffer is locked, as p is not valid after
                // Unlock.
                memcpy(d->buf, p, (size_t)need * sizeof(float));
                d->buf_frames = frames;
                d->buf_pos = 0;
            }
            buf->Unlock();
        }
        release(buf);
        release(sample);
        if (FAILED(hr)) {
            snprintf(msg, len, "decode error (0x%08lx)", code(hr));
            return 1;
        }
        if (rc) return rc;
        // An empty sample leads to another read, so 0 is returned only with frames in buf or with
        // done set.
        if (d->buf_frames) return 0;
    }
    return 0;
}

// Takes null, and frees both the reader and the sample buffer it filled.
void codec_close(codec_stream* d) {
    if (!d) return;
    release(d->reader);
    free(d->buf);
    delete d;
}

int codec_open(const char* path, codec_stream** out, uint32_t* channels, uint32_t* rate, char* msg, size_t len) {
    std::wstring wpath = plat_widen(path);
    IMFSourceReader* reader = nullptr;
    IMFMediaType* want = nullptr;
    IMFMediaType* got = nullptr;
    const DWORD stream = (DWORD)MF_SOURCE_READER_FIRST_AUDIO_STREAM;
    HRESULT hr = MFCreateSourceReaderFromURL(wpath.c_str(), nullptr, &reader);
    if (FAILED(hr)) {
        snprintf(msg, len, "Media Foundation cannot open it (0x%08lx)", code(hr));
        return 1;
    }
    // Everything is deselected first, so that only the first audio stream is read, whatever else
    // the file contains.
    reader->SetStreamSelection((DWORD)MF_SOURCE_READER_ALL_STREAMS, FALSE);
    hr = reader->SetStreamSelection(stream, TRUE);
    if (SUCCEEDED(hr)) hr = MFCreateMediaType(&want);
    if (SUCCEEDED(hr)) hr = want->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    if (SUCCEEDED(hr)) hr = want->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_Float);
    // The wanted type names just float audio and leaves rate and channels open; the reader adds a
    // decoder as needed, and the complete type it settled on is read back on the next line.
    if (SUCCEEDED(hr)) hr = reader->SetCurrentMediaType(stream, nullptr, want);
    if (SUCCEEDED(hr)) hr = reader->GetCurrentMediaType(stream, &got);
    // Assumes failure; only the branch where the format passes its checks sets 0.
    int rc = 1;
    UINT32 bits = 0, r = 0, ch = 0;
    if (FAILED(hr)) {
        snprintf(msg, len, "no decoder for this audio format (0x%08lx)", code(hr));
    } else {
        bits = MFGetAttributeUINT32(got, MF_MT_AUDIO_BITS_PER_SAMPLE, 0);
        r = MFGetAttributeUINT32(got, MF_MT_AUDIO_SAMPLES_PER_SECOND, 0);
        ch = MFGetAttributeUINT32(got, MF_MT_AUDIO_NUM_CHANNELS, 0);
        // refill divides by the channel count and takes 4 bytes per value, so anything but 32 bits
        // or a zero count has to stop here.
        if (bits != 32 || r == 0 || ch == 0)
            snprintf(msg, len, "unexpected decoder output (%u ch, %u Hz, %u bit)", ch, r, bits);
        else rc = 0;
    }
    release(got);
    release(want);
    codec_stream* d = nullptr;
    if (rc == 0) {
        d = new (std::nothrow) codec_stream{};
        if (!d) rc = qva_fail("out of memory (%zu bytes)", sizeof(codec_stream)) + 1;
    }
    // d is null whenever rc is set, so the reader is the one thing left to release.
    if (rc) {
        release(reader);
        return rc;
    }
    // From here the stream owns the reader, and codec_close releases it.
    d->reader = reader;
    d->channels = ch;
    PROPVARIANT var;
    PropVariantInit(&var);
    // The duration serves codec_progress alone, so a file without one still opens.
    if (SUCCEEDED(reader->GetPresentationAttribute((DWORD)MF_SOURCE_READER_MEDIASOURCE, MF_PD_DURATION, &var)) &&
        var.vt == VT_UI8)
        d->duration = (LONGLONG)var.uhVal.QuadPart;
    PropVariantClear(&var);
    *channels = ch;
    *rate = r;
    *out = d;
    return 0;
}

int64_t codec_read(codec_stream* d, float* out, uint32_t max, char* msg, size_t len) {
    return copy_decoded(d, out, max, refill, msg, len);
}

// A sample starting at 30 s of a 120 s file gives 0.25. An unknown duration gives 0 throughout.
double codec_progress(codec_stream* d) { return d->duration > 0 ? (double)d->when / (double)d->duration : 0.0; }

// ---- MP3 encoding ----------------------------------------------------------------

struct mp3_encoder {
    IMFSinkWriter* writer;
    DWORD stream;
    // Used for error messages, so the user sees the name they asked for and not the temporary one.
    std::string out;  // final path
    std::string tmp;  // the file the sink writer fills
};

int mp3_begin(const char* out_path, const char* tmp_path, int kbps, mp3_encoder** encp) {
    mp3_encoder* enc = new (std::nothrow) mp3_encoder{};
    if (!enc) return qva_fail("out of memory (%zu bytes)", sizeof(mp3_encoder));
    enc->out = out_path;
    enc->tmp = tmp_path;  // created by the caller, so the sink writer replaces only that file
    std::wstring wtmp = plat_widen(enc->tmp.c_str());

    IMFAttributes* attr = nullptr;
    IMFMediaType* type_out = nullptr;
    IMFMediaType* type_in = nullptr;
    int rc = 0;
    HRESULT hr = MFCreateAttributes(&attr, 1);
    // Names the container explicitly, so the choice does not hang on the extension of the
    // temporary file.
    if (SUCCEEDED(hr)) hr = attr->SetGUID(MF_TRANSCODE_CONTAINERTYPE, MFTranscodeContainerType_MP3);
    if (SUCCEEDED(hr)) hr = MFCreateSinkWriterFromURL(wtmp.c_str(), nullptr, attr, &enc->writer);
    if (FAILED(hr)) rc = qva_fail("cannot create %s (0x%08lx)", out_path, code(hr));

    if (!rc) {
        hr = MFCreateMediaType(&type_out);
        if (SUCCEEDED(hr)) hr = type_out->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
        if (SUCCEEDED(hr)) hr = type_out->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_MP3);
        if (SUCCEEDED(hr)) hr = type_out->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, 2);
        if (SUCCEEDED(hr)) hr = type_out->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, QVA_RATE);
        // kbps * 1000 / 8 is kbps * 125: 192 kbps is 24000 bytes per second.
        if (SUCCEEDED(hr)) hr = type_out->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, (UINT32)kbps * 125);
        if (SUCCEEDED(hr)) hr = enc->writer->AddStream(type_out, &enc->stream);
        if (FAILED(hr))
            rc = qva_fail("the Windows MP3 encoder refused %d kbps 44.1 kHz stereo (0x%08lx)", kbps, code(hr));
    }
    // Each stage runs only while rc is 0, so a failure is reported once, by the stage where it
    // happened.
    if (!rc) {
        hr = MFCreateMediaType(&type_in);
        if (SUCCEEDED(hr)) hr = type_in->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
        if (SUCCEEDED(hr)) hr = type_in->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_PCM);
        if (SUCCEEDED(hr)) hr = type_in->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, 2);
        if (SUCCEEDED(hr)) hr = type_in->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, QVA_RATE);
        if (SUCCEEDED(hr)) hr = type_in->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16);
        // One frame is 2 channels of 2 bytes, so 4 bytes; 44100 frames a second make the 176400
        // below. These values must agree with each other and with the PCM given to mp3_write.
        if (SUCCEEDED(hr)) hr = type_in->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, 4);
        if (SUCCEEDED(hr)) hr = type_in->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 176400);
        if (SUCCEEDED(hr)) hr = type_in->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, TRUE);
        if (SUCCEEDED(hr)) hr = enc->writer->SetInputMediaType(enc->stream, type_in, nullptr);
        if (FAILED(hr)) rc = qva_fail("MP3 encoder input type refused (0x%08lx)", code(hr));
    }
    if (!rc) {
        // Has to come after the stream and its input type are set, and before the first
        // WriteSample.
        hr = enc->writer->BeginWriting();
        if (FAILED(hr)) rc = qva_fail("BeginWriting failed (0x%08lx)", code(hr));
    }
    release(type_in);
    release(type_out);
    release(attr);
    if (rc) {
        // Releases the writer if it was created; the error has already been reported.
        mp3_free(enc);
        return 1;
    }
    *encp = enc;
    return 0;
}

int mp3_write(mp3_encoder* enc, const int16_t* pcm, uint32_t frames, uint64_t first_frame) {
    // 4 bytes per 16-bit stereo frame: 1152 frames are 4608 bytes.
    const DWORD bytes = frames * 4;
    IMFMediaBuffer* buf = nullptr;
    IMFSample* sample = nullptr;
    BYTE* p = nullptr;
    HRESULT hr = MFCreateMemoryBuffer(bytes, &buf);
    if (SUCCEEDED(hr)) hr = buf->Lock(&p, nullptr, nullptr);
    if (SUCCEEDED(hr)) {
        memcpy(p, pcm, bytes);
        buf->Unlock();
        // A new memory buffer has a current length of 0, whatever its capacity; without this the
        // sample would count as empty.
        hr = buf->SetCurrentLength(bytes);
    }
    if (SUCCEEDED(hr)) hr = MFCreateSample(&sample);
    if (SUCCEEDED(hr)) hr = sample->AddBuffer(buf);
    // Times are in 100-ns units, so frame 44100 is 10000000, one second. Working from the absolute
    // frame number keeps the rounding of each block from adding up over a long file.
    if (SUCCEEDED(hr)) hr = sample->SetSampleTime((LONGLONG)(first_frame * 10000000ull / QVA_RATE));
    if (SUCCEEDED(hr)) hr = sample->SetSampleDuration((LONGLONG)((uint64_t)frames * 10000000ull / QVA_RATE));
    if (SUCCEEDED(hr)) hr = enc->writer->WriteSample(enc->stream, sample);
    release(sample);
    release(buf);
    if (FAILED(hr)) return qva_fail("MP3 encode failed (0x%08lx)", code(hr));
    return 0;
}

int mp3_finish(mp3_encoder* enc, uint8_t** data, size_t* size) {
    HRESULT hr = enc->writer->Finalize();
    // The writer is let go before the file is read back, and being null afterwards it is skipped
    // by mp3_free.
    release(enc->writer);
    if (FAILED(hr)) return qva_fail("MP3 finalize failed (0x%08lx)", code(hr));
    std::string bytes;
    if (plat_read_file(enc->tmp.c_str(), &bytes) != 0) return qva_fail("cannot read %s", enc->out.c_str());
    // The caller gets a block from qva_alloc that outlives both the local string and the encoder.
    uint8_t* copy = (uint8_t*)qva_alloc(bytes.size());
    if (!copy) return 1;
    memcpy(copy, bytes.data(), bytes.size());
    *data = copy;
    *size = bytes.size();
    return 0;
}

// Works on a partly built encoder as well. The temporary file is left in place.
void mp3_free(mp3_encoder* enc) {
    if (!enc) return;
    release(enc->writer);
    delete enc;
}

#endif  // _WIN32
