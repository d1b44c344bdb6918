// dsp_test.cpp - qvaudio's signal processing on synthetic signals: lengths and accuracy
// of the resampler, trimming, loudness and its gates, gain clamp, limiter, dither, MP3 clean-up.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <numbers>
#include <vector>

#include "qvaudio.h"

namespace {

const double pi = std::numbers::pi;

// A stereo signal owned by the test; fn(frame, channel) gives each sample.
template <class F>
audio_data make(uint64_t frames, uint32_t rate, uint32_t channels, F fn) {
    // The buffer comes from malloc and is released through audio_free by the test that asked for
    // it. The extra 4 bytes keep the request above zero even for a signal of no frames.
    audio_data a{(float*)malloc(frames * channels * sizeof(float) + 4), frames, channels, rate};
    for (uint64_t i = 0; i < frames; i++)
        for (uint32_t c = 0; c < channels; c++) a.samples[i * channels + c] = fn(i, c);
    return a;
}

// Both channels carry the same samples and the phase is zero at frame 0, so a test can work out
// the value expected at frame i from i / rate alone.
audio_data sine(uint64_t frames, uint32_t rate, double hz, double amp) {
    return make(frames, rate, 2,
                [&](uint64_t i, uint32_t) { return (float)(amp * std::sin(2 * pi * hz * (double)i / rate)); });
}

// Assumes two interleaved channels, so it fits signals that are already stereo. std::fmax passes
// over a NaN sample instead of returning it.
float max_abs(const audio_data& a) {
    float m = 0;
    for (uint64_t i = 0; i < a.frames * 2; i++) m = std::fmax(m, std::fabs(a.samples[i]));
    return m;
}

}  // namespace

// The half lengths follow 32 scaled by rate / 44100 when the rate goes down, rounded up: 48000
// gives 34.8, so 35, and 96000 gives 69.7, so 70. Rates below 44100 stay at 32.
TEST(Resample, OutputLengthsAndTaps) {
    struct {
        uint32_t rate;
        uint64_t frames, want;
        uint32_t half;
    } cases[] = {
        {22050, 44100, 88200, 32},
        {48000, 48000, 44099, 35},  // 44,099.999... truncated
        {96000, 9600, 4410, 70},
        {8000, 800, 4410, 32},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(resample_half_length(c.rate), c.half);
        // Each input is short enough to count by hand: 9600 frames at 96 kHz last 0.1 s, which is
        // 4410 frames at 44.1 kHz. resample_44k changes the struct in place, so frames and rate
        // are read back from the same variable.
        audio_data a = sine(c.frames, c.rate, 440, 0.5);
        ASSERT_EQ(resample_44k(&a), 0);
        EXPECT_EQ(a.frames, c.want);
        EXPECT_EQ(a.rate, QVA_RATE);
        audio_free(&a);
    }
}

// Every kernel width this processor runs gives the same bits, for one frame and for
// two at once, so the output does not depend on the machine.
TEST(Resample, KernelsAgreeBitForBit) {
    // n counts input samples, not taps: 72 taps meet 72 stereo frames, so the tap arrays below
    // hold n / 2 values and the sample arrays n.
    const uint32_t n = 2 * 72;  // taps of 48 kHz, padded, each against a left and a right sample
    std::vector<float> t[2], x[2];
    uint32_t noise = 99;
    // A linear congruential generator with a fixed seed, so a failure can be repeated. The top 24
    // bits fit a float exactly; scaled by 2^-23 and shifted by one they cover -1 up to just below
    // 1.
    auto next = [&] {
        noise = noise * 1664525u + 1013904223u;
        return (float)(noise >> 8) * 0x1p-23f - 1.0f;
    };
    for (int f = 0; f < 2; f++) {
        for (uint32_t i = 0; i < n / 2; i++) t[f].push_back(next() * 0.1f);
        for (uint32_t i = 0; i < n; i++) x[f].push_back(next());
    }
    const float* tp[2] = {t[0].data(), t[1].data()};
    const float* xp[2] = {x[0].data(), x[1].data()};
    float want_one[2], want_two[4];
    int ran = 0;
    // Runs from the highest index down. The first kernel that this processor can run supplies the
    // reference results, and the later ones are held against them.
    for (int k = resample_kernel_count() - 1; k >= 0; k--) {
        float one[2], two[4];
        // A false return means the kernel was not run, so one and two hold nothing to compare.
        if (!resample_kernel_run(k, tp, xp, n, one, two)) continue;
        if (ran++ == 0) {
            memcpy(want_one, one, sizeof one);
            memcpy(want_two, two, sizeof two);
        }
        // memcmp looks at the bits, which is stricter than comparing floats: 0.0 and -0.0 would
        // count as different here.
        EXPECT_EQ(0, memcmp(one, want_one, sizeof one)) << k;
        EXPECT_EQ(0, memcmp(two, want_two, sizeof two)) << k;
        EXPECT_EQ(0, memcmp(two, one, sizeof one)) << k;  // the pair's first frame is the single frame
    }
    // Without this check the test would pass even if no kernel had run and nothing had been
    // compared.
    EXPECT_GE(ran, 1);
    // The index one past the last kernel has to be refused.
    EXPECT_FALSE(resample_kernel_run(resample_kernel_count(), tp, xp, n, want_one, want_two));
}

// The signal is already at the output rate, so the call must leave the pointer, the length and the
// bits as they were. The copy holds 2000 floats, 1000 frames of two channels.
TEST(Resample, RateOf44100IsUntouched) {
    audio_data a = sine(1000, 44100, 440, 0.5);
    std::vector<float> before(a.samples, a.samples + 2000);
    float* p = a.samples;
    ASSERT_EQ(resample_44k(&a), 0);
    EXPECT_EQ(a.samples, p);
    EXPECT_EQ(a.frames, 1000u);
    EXPECT_EQ(0, memcmp(before.data(), a.samples, 2000 * sizeof(float)));
    audio_free(&a);
}

// A pure tone keeps its frequency, phase and level through the resampler
// (away from the ends, where the kernel runs off the signal).
TEST(Resample, ToneStaysTheSameTone) {
    for (uint32_t rate : {22050u, 32000u, 48000u, 96000u}) {
        SCOPED_TRACE(rate);
        const double hz = 1000, amp = 0.5;
        // Passing the rate as the frame count gives one second of signal whatever the rate is.
        audio_data a = sine(rate, rate, hz, amp);
        ASSERT_EQ(resample_44k(&a), 0);
        double worst = 0;
        // The 1000 frames left out at either end are about 23 ms of output, far more than the
        // kernel reaches, so missing neighbours do not enter the error.
        for (uint64_t i = 1000; i + 1000 < a.frames; i++) {
            // Output frame i is compared with the tone at time i / 44100 with no offset, so a
            // delay added by the filter would show up as an error as well as a wrong level would.
            double want = amp * std::sin(2 * pi * hz * (double)i / 44100.0);
            worst = std::fmax(worst, std::fabs(a.samples[2 * i] - want));
            worst = std::fmax(worst, std::fabs(a.samples[2 * i + 1] - want));
        }
        EXPECT_LT(worst, 2e-4);
        audio_free(&a);
    }
}

// The third channel goes to both sides at 0.7071; with six or more channels the fifth goes to the
// left and the sixth to the right at the same factor. The fourth, seventh and eighth are dropped,
// and so is the fifth of five. For six channels the left is 0.1 + 0.2828 + 0.2121 = 0.595 and the
// right 0.2 + 0.2828 - 0.3536 = 0.129.
TEST(Stereo, Reduction) {
    const float k = 0.7071f;
    struct {
        uint32_t ch;
        float in[8];
        float l, r;
    } cases[] = {
        {1, {0.25f}, 0.25f, 0.25f},
        {2, {0.1f, -0.2f}, 0.1f, -0.2f},
        {3, {0.1f, 0.2f, 0.4f}, 0.1f + k * 0.4f, 0.2f + k * 0.4f},
        {5, {0.1f, 0.2f, 0.4f, 0.8f, 0.3f}, 0.1f + k * 0.4f, 0.2f + k * 0.4f},
        {6, {0.1f, 0.2f, 0.4f, 0.8f, 0.3f, -0.5f}, 0.1f + k * 0.4f + k * 0.3f, 0.2f + k * 0.4f + k * -0.5f},
        {8, {0.1f, 0.2f, 0.4f, 0.8f, 0.3f, -0.5f, 0.9f, 0.9f}, 0.1f + k * 0.4f + k * 0.3f, 0.2f + k * 0.4f + k * -0.5f},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.ch);
        // The three frames are identical, so a wrong stride in the reduction shows up in the
        // second or third frame.
        audio_data a = make(3, 48000, c.ch, [&](uint64_t, uint32_t ch) { return c.in[ch]; });
        ASSERT_EQ(to_stereo(&a), 0);
        EXPECT_EQ(a.channels, 2u);
        for (int i = 0; i < 3; i++) {
            EXPECT_FLOAT_EQ(a.samples[2 * i], c.l);
            EXPECT_FLOAT_EQ(a.samples[2 * i + 1], c.r);
        }
        audio_free(&a);
    }
}

TEST(Stereo, MonoGivesIdenticalChannels) {
    audio_data a = make(44100, 44100, 1, [](uint64_t i, uint32_t) { return (float)std::sin(i * 0.01); });
    ASSERT_EQ(to_stereo(&a), 0);
    // Exact equality, not closeness: both sides must be copies of the one input sample.
    for (uint64_t i = 0; i < a.frames; i++) ASSERT_EQ(a.samples[2 * i], a.samples[2 * i + 1]);
    audio_free(&a);
}

// Two inputs of 10 s and 4 s give 10 s, the first 4 s the sum of both; either order.
TEST(Mix, AlignedAtTheStart) {
    // The two patterns repeat after 7 and 5 frames and differ between the channels, so a shift in
    // time or a swap of left and right changes the sums.
    auto f10 = [](uint64_t i, uint32_t c) { return 0.01f * (float)((i + c) % 7); };
    auto f4 = [](uint64_t i, uint32_t c) { return -0.02f * (float)((i * 3 + c) % 5); };
    // With the short signal first, mix_into has to lengthen a from 176400 to 441000 frames; with
    // the long one first the length stays. The expected samples are the same, as adding two floats
    // gives the same result in either order.
    for (bool long_first : {true, false}) {
        SCOPED_TRACE(long_first);
        audio_data a = long_first ? make(441000, 44100, 2, f10) : make(176400, 44100, 2, f4);
        audio_data b = long_first ? make(176400, 44100, 2, f4) : make(441000, 44100, 2, f10);
        ASSERT_EQ(mix_into(&a, &b), 0);
        ASSERT_EQ(a.frames, 441000u);
        for (uint64_t i = 0; i < a.frames; i++)
            for (uint32_t c = 0; c < 2; c++) {
                float want = i < 176400 ? f10(i, c) + f4(i, c) : f10(i, c);
                ASSERT_EQ(a.samples[2 * i + c], want) << i;
            }
        // Both buffers are released here, b included: the mix leaves b with the caller.
        audio_free(&a);
        audio_free(&b);
    }
}

TEST(Trim, KeepsMarginsAroundTheSound) {
    // 1 s silence, 1 s at 0.5 (alternating sign), 1 s silence.
    audio_data a = make(3 * 44100, 44100, 2,
                        [](uint64_t i, uint32_t) { return i >= 44100 && i < 88200 ? ((i & 1) ? 0.5f : -0.5f) : 0.0f; });
    // The margin is 2205 frames, 50 ms, on either side: 44100 + 4410 = 48510 frames remain. The
    // sound therefore starts at output frame 2205 and its last frame is 2205 + 44099.
    trim_silence(&a);
    ASSERT_EQ(a.frames, 44100u + 2 * 2205);
    EXPECT_EQ(a.samples[2 * 2204], 0.0f);
    // The sign alternates from frame to frame, so the absolute value is checked. At exactly 0.5
    // the fades at the ends must not have reached the sound; they stay inside the margins.
    EXPECT_EQ(std::fabs(a.samples[2 * 2205]), 0.5f);
    EXPECT_EQ(std::fabs(a.samples[2 * (2205 + 44099) + 1]), 0.5f);
    EXPECT_EQ(a.samples[2 * (2205 + 44100)], 0.0f);
    audio_free(&a);
}

TEST(Trim, FadesTheEnds) {
    // With sound from the first frame to the last there is no silence to use as a margin, so the
    // length stays 44100 and the fades fall on the sound itself.
    audio_data a = make(44100, 44100, 2, [](uint64_t, uint32_t) { return 0.5f; });
    trim_silence(&a);
    ASSERT_EQ(a.frames, 44100u);
    EXPECT_EQ(a.samples[0], 0.0f);
    EXPECT_EQ(a.samples[2 * 44099 + 1], 0.0f);
    // The fade is a straight line over 220 frames: at frame 110 the factor is 110 / 220, so 0.5
    // becomes 0.25, and from frame 220 on the level is whole. The end mirrors this, counted back
    // from frame 44099.
    EXPECT_EQ(a.samples[2 * 110], 0.25f);
    EXPECT_EQ(a.samples[2 * (44099 - 110)], 0.25f);
    EXPECT_EQ(a.samples[2 * 220], 0.5f);
    EXPECT_EQ(a.samples[2 * (44099 - 220)], 0.5f);
    audio_free(&a);
}

TEST(Trim, QuietThresholdAndSilence) {
    // Below 0.00178 on both channels is quiet; one loud channel is enough to keep a frame.
    audio_data a =
        make(10000, 44100, 2, [](uint64_t i, uint32_t c) { return i == 5000 && c == 1 ? 0.0018f : 0.00177f; });
    trim_silence(&a);
    // The one loud frame, 5000, lies far enough from both ends for whole margins: frames 2795 to
    // 7205 stay, 4411 in all.
    EXPECT_EQ(a.frames, 2u * 2205 + 1);
    audio_free(&a);

    audio_data s = make(44100 * 2, 44100, 2, [](uint64_t, uint32_t) { return 0.0f; });
    trim_silence(&s);
    // With no loud frame to hold on to, at most one margin's length may remain. The silence left
    // over must then give no loudness, which a caller has to check before using the value.
    EXPECT_LE(s.frames, 2205u);
    double lufs;
    EXPECT_FALSE(measure_loudness(&s, &lufs));
    audio_free(&s);
}

// Why the two numbers agree: a sine of amplitude 0.1 has a mean square of 0.005 per channel, and
// the two channels add up to 0.01, which is -20 dB. At 1 kHz the weighting filter's small gain
// cancels the constant offset in the loudness formula.
TEST(Loudness, SineAtMinus20dBFSMeasuresMinus20) {
    audio_data a = sine(3 * 44100, 44100, 1000, 0.1);
    double lufs = 0;
    ASSERT_TRUE(measure_loudness(&a, &lufs));
    EXPECT_NEAR(lufs, -20.0, 0.05);
    audio_free(&a);
}

TEST(Loudness, GatesGiveNoMeasurement) {
    double lufs;
    // A measurement needs four sub-blocks of 4410 frames. 17639 is one frame short of 4 * 4410 =
    // 17640, so this pair of lengths tests both sides of the limit.
    audio_data shortish = sine(17639, 44100, 1000, 0.5);  // under 400 ms
    EXPECT_FALSE(measure_loudness(&shortish, &lufs));
    audio_free(&shortish);
    audio_data just = sine(17640, 44100, 1000, 0.5);  // four whole sub-blocks
    EXPECT_TRUE(measure_loudness(&just, &lufs));
    audio_free(&just);
    // Long enough to measure, but below the absolute gate of -70 LUFS, so no block counts.
    audio_data faint = sine(3 * 44100, 44100, 1000, 1e-4);  // about -80 LUFS
    EXPECT_FALSE(measure_loudness(&faint, &lufs));
    audio_free(&faint);
}

// The relative gate drops the quiet half: only the 37 loud blocks and the three that
// straddle the change (3/4, 1/2 and 1/4 loud) count.
TEST(Loudness, RelativeGateIgnoresQuietPassages) {
    audio_data loud = sine(4 * 44100, 44100, 1000, 0.1);
    audio_data both = make(8 * 44100, 44100, 2, [](uint64_t i, uint32_t) {
        double amp = i < 4 * 44100 ? 0.1 : 0.001;
        return (float)(amp * std::sin(2 * pi * 1000.0 * (double)i / 44100));
    });
    double l1, l2;
    ASSERT_TRUE(measure_loudness(&loud, &l1));
    ASSERT_TRUE(measure_loudness(&both, &l2));
    // Four seconds hold 40 sub-blocks, hence 37 blocks that are loud throughout. The straddling
    // ones add 3/4 + 1/2 + 1/4, so the energy is 38.5 loud blocks spread over 40: 10 *
    // log10(0.9625), about 0.17 dB below the loud part alone.
    EXPECT_NEAR(l2, l1 + 10 * std::log10(38.5 / 40), 0.01);
    audio_free(&loud);
    audio_free(&both);
}

// The gain is target minus measured loudness, held between -30 and 24 dB: -21 + 60 = 39 is cut to
// 24, and -21 - 20 = -41 is raised to -30.
TEST(Gain, ClampedToRange) {
    struct {
        double target, lufs, want;
    } cases[] = {
        {-21, -60, 24},
        {-21, -23, 2},
        {-21, 20, -30},
        {-14, -14, 0},
    };
    for (auto& c : cases) EXPECT_DOUBLE_EQ(clamp_gain_db(c.target, c.lufs), c.want);
}

TEST(Limiter, QuietTrackIsOnlyScaled) {
    audio_data a = sine(44100, 44100, 440, 0.3);
    // The gain is applied in place, so the input has to be copied before the call.
    std::vector<float> x(a.samples, a.samples + a.frames * 2);
    gain_result g{};
    ASSERT_EQ(apply_gain_and_limit(&a, -21, -23, &g), 0);  // +2 dB: peak 0.378
    EXPECT_FALSE(g.limited);
    EXPECT_DOUBLE_EQ(g.gain_db, 2.0);
    const float lin = (float)std::pow(10.0, 2.0 / 20);
    // Exact equality holds because a track that stays under the ceiling is multiplied once by one
    // float factor. Computing lin any other way, or splitting the multiplication, could change the
    // last bit.
    for (size_t i = 0; i < x.size(); i++) ASSERT_EQ(a.samples[i], x[i] * lin);
    audio_free(&a);
}

TEST(Limiter, PeaksStayUnderTheCeiling) {
    // 0.1 sine with 50 ms bursts at 0.9 every 0.5 s; +6 dB pushes the bursts to 1.8.
    const uint64_t burst = 22050;
    audio_data a = make(3 * 44100, 44100, 2, [&](uint64_t i, uint32_t c) {
        // In each half second the burst covers frames 11025 to 13229, so there is quiet sound
        // before it for the look-ahead and after it for the release.
        double amp = (i % burst) >= 11025 && (i % burst) < 11025 + 2205 ? 0.9 : 0.1;
        return (float)(amp * std::sin(2 * pi * 300.0 * (double)(i + c) / 44100));
    });
    std::vector<float> x(a.samples, a.samples + a.frames * 2);
    gain_result g{};
    ASSERT_EQ(apply_gain_and_limit(&a, -21, -27, &g), 0);
    EXPECT_TRUE(g.limited);
    // The reported peak is the one before the gain: 0.9 gives about -0.92 dB, although the gain
    // would take it to 1.8.
    EXPECT_NEAR(g.peak_in_db, 20 * std::log10(0.9), 0.01);
    // The small allowance covers the rounding of the float multiplication at the ceiling.
    EXPECT_LE(max_abs(a), 0.841f * (1 + 1e-6f));
    const float lin = (float)std::pow(10.0, 6.0 / 20);
    // Untouched before the first burst's look-ahead window, lowered within it.
    for (uint64_t i = 0; i < 11025 - 221; i++) ASSERT_EQ(a.samples[2 * i], x[2 * i] * lin) << i;
    // Peak of the left channel over frames from (included) to to (excluded).
    auto peak = [](const float* s, uint64_t from, uint64_t to) {
        float m = 0;
        for (uint64_t i = from; i < to; i++) m = std::fmax(m, std::fabs(s[2 * i]));
        return m;
    };
    // In the 200 frames before the burst the sound itself is still quiet, so a level at least 10%
    // under the plain +6 dB can come only from the look-ahead. The window is longer than one
    // 147-frame cycle of the 300 Hz tone, so it contains a real peak.
    EXPECT_LT(peak(a.samples, 11025 - 200, 11025), peak(x.data(), 11025 - 200, 11025) * lin * 0.9f);
    // Released again between bursts: gain back near +6 dB before the next window.
    uint64_t late = burst + 11025 - 600;
    // Frame 32475 is some 19000 frames, over 0.4 s, after the end of the first burst and 600
    // before the next. The 300 frames measured end before the next look-ahead window opens.
    EXPECT_GT(peak(a.samples, late, late + 300), peak(x.data(), late, late + 300) * lin * 0.99f);
    audio_free(&a);
}

// The streaming limiter gives exactly the limiter written out over whole arrays: need,
// the windowed minimum by brute force, the running mean and the release. Long quiet
// stretches let the release settle between bursts (where the limiter skips work), a
// NaN frame and a lone loud frame sit among them.
TEST(Limiter, MatchesTheWholeArrayDefinition) {
    const uint64_t n = 6 * 44100, W = LIMIT_AHEAD;
    // The gain is +6 dB, a factor of about 2: the 0.2 stretches reach 0.4 and need no limiting,
    // the 0.9 bursts reach 1.8 and the lone frame 3.0. Three frames of offset between the channels
    // make the louder side change.
    audio_data a = make(n, 44100, 2, [&](uint64_t i, uint32_t c) {
        if (i == 70000 && c == 0) return NAN;
        if (i == 200000) return 1.5f;
        double amp = i % 66150 < 4000 ? 0.9 : 0.2;
        return (float)(amp * std::sin(2 * pi * 200.0 * (double)(i + 3 * c) / 44100));
    });
    const double target = -21, lufs = -27;
    const float g = (float)std::pow(10.0, clamp_gain_db(target, lufs) / 20.0);
    std::vector<float> need(n), m(n), want(n * 2);
    for (uint64_t i = 0; i < n; i++) {
        float l = std::fabs(a.samples[2 * i]), r = std::fabs(a.samples[2 * i + 1]);
        // One gain serves both channels, so the louder one decides. A NaN on one side leaves the
        // other to decide; with q at or below the ceiling the need is 1, no reduction.
        float q = (std::isnan(l) ? r : std::fmax(l, r)) * g;
        need[i] = q > 0.841f ? 0.841f / q : 1.0f;
    }
    // The minimum covers frame i and the W frames after it, W + 1 entries, cut short at the end of
    // the signal. The + 1 turns the last element's address into the end pointer.
    for (uint64_t i = 0; i < n; i++) m[i] = *std::min_element(&need[i], &need[std::min(i + W, n - 1)] + 1);
    const double rel = std::exp(-1.0 / (44100 * 0.06));
    double r = 1.0, sum = 0.0;
    for (uint64_t i = 0; i < n; i++) {
        // Adding before subtracting is part of the definition: the sum is kept in floating point,
        // and another order could round differently and break the exact comparison below.
        sum += m[i];
        if (i >= W) sum -= m[i - W];
        // During the first W frames fewer values have gone into the sum, so it is divided by i + 1
        // until the window is full.
        double avg = sum / (double)std::min(i + 1, W);
        // Taking the smaller of the two keeps the ceiling: m[i] is at most need[i], and the mean
        // alone could lie above it.
        double v = std::min((double)m[i], avg);
        // The gain drops at once and rises slowly, closing the gap to v with a time constant of 60
        // ms. It never ends above v on the way up, so the release cannot break the ceiling.
        r = v < r ? v : r + (v - r) * (1.0 - rel);
        float k = (float)r * g;
        want[2 * i] = a.samples[2 * i] * k;
        want[2 * i + 1] = a.samples[2 * i + 1] * k;
    }
    gain_result res{};
    // Overwrites a in place, so it has to come after want has been worked out from the original
    // samples.
    ASSERT_EQ(apply_gain_and_limit(&a, target, lufs, &res), 0);
    EXPECT_TRUE(res.limited);
    // A NaN is unequal to itself, so the frame that holds one needs the second condition.
    for (uint64_t i = 0; i < n * 2; i++)
        ASSERT_TRUE(a.samples[i] == want[i] || (std::isnan(a.samples[i]) && std::isnan(want[i]))) << i;
    audio_free(&a);
}

TEST(Limiter, SilenceReportsMinus200) {
    audio_data a = make(1000, 44100, 2, [](uint64_t, uint32_t) { return 0.0f; });
    gain_result g{};
    // The gain here is +19 dB, but there is no peak to take a logarithm of, so a fixed -200 stands
    // for silence instead of minus infinity.
    ASSERT_EQ(apply_gain_and_limit(&a, -21, -40, &g), 0);
    EXPECT_EQ(g.peak_in_db, -200.0);
    EXPECT_FALSE(g.limited);
    audio_free(&a);
}

TEST(Dither, SeededSequenceAndClamps) {
    uint32_t seed = DITHER_SEED;
    const float xs[] = {0.0f, 0.5f, -0.25f, 0.0f};
    const int16_t want[] = {0, 16384, -8191, 0};
    // The seed runs on from one call to the next, so the order of the samples matters. The final
    // state is checked too: the results alone would not show a draw too many in the last call.
    for (int i = 0; i < 4; i++) EXPECT_EQ(dither_s16(xs[i], &seed), want[i]) << i;
    EXPECT_EQ(seed, 1679986742u);

    seed = DITHER_SEED;
    for (int i = 0; i < 1000; i++) {
        // Full scale maps to 32767 and the noise moves it by up to one step. At the top the clamp
        // leaves 32766 or 32767; at the bottom -32767 may go down to -32768 or up to -32766.
        int16_t hi = dither_s16(1.0f, &seed), lo = dither_s16(-1.0f, &seed);
        ASSERT_TRUE(hi == 32766 || hi == 32767) << hi;
        ASSERT_TRUE(lo >= -32768 && lo <= -32766) << lo;
        ASSERT_EQ(dither_s16(2.0f, &seed), 32767);
        ASSERT_EQ(dither_s16(-2.0f, &seed), -32768);
        ASSERT_EQ(dither_s16(NAN, &seed), 0);
    }
}

// The block form (eight samples at a time) gives the per-sample sequence, ties, clamps,
// NaN and the state included, for any length.
TEST(Dither, BlockGivesTheSampleSequence) {
    // The fractions of 32767 land on half steps, where rounding has to choose a side. The rest sit
    // at, just past and far past full scale, with both infinities and a NaN among them.
    std::vector<float> x = {0.0f, -0.0f, 0.5f / 32767, 1.5f / 32767, -2.5f / 32767, 1.0f,      -1.0f, 1.0001f, -1.0001f,
                            2.0f, -2.0f, 1e30f,        -1e30f,       INFINITY,      -INFINITY, NAN,   300.0f,  -300.0f};
    uint32_t noise = 7;
    for (int i = 0; i < 1000; i++) {
        noise = noise * 1664525u + 1013904223u;
        // The factor 1.1 pushes some of the noise past full scale, so clamped and unclamped
        // samples share a group of eight.
        x.push_back(((float)(noise >> 8) * 0x1p-23f - 1.0f) * 1.1f);
    }
    // The whole list is 1018 samples, 127 groups of eight and 2 left over; 7 is less than a group
    // and 9 is a group and one more.
    for (size_t n : {x.size(), (size_t)7, (size_t)9}) {
        uint32_t s1 = DITHER_SEED, s2 = DITHER_SEED;
        std::vector<int16_t> block(n);
        dither_block(x.data(), n, block.data(), &s1);
        for (size_t i = 0; i < n; i++) ASSERT_EQ(block[i], dither_s16(x[i], &s2)) << i << " " << x[i];
        // Equal states mean that a signal may be dithered in pieces of whatever length and still
        // give one sequence.
        EXPECT_EQ(s1, s2);
    }
}

// Triangular noise of +-1 LSB: silence dithers to -1, 0, 1 with 1/8, 3/4, 1/8.
TEST(Dither, TriangularNoise) {
    // The shares come from the area of the triangle: beyond half a step on one side lies 0.5 * 0.5
    // / 2 = 1/8, which rounds to -1 or 1, and the remaining 3/4 rounds to 0.
    uint32_t seed = DITHER_SEED;
    int count[3] = {0, 0, 0};
    const int n = 200000;
    for (int i = 0; i < n; i++) {
        int v = dither_s16(0.0f, &seed);
        ASSERT_TRUE(v >= -1 && v <= 1);
        count[v + 1]++;
    }
    EXPECT_NEAR(count[1] / (double)n, 0.75, 0.01);
    EXPECT_NEAR(count[0] / (double)n, 0.125, 0.01);
    EXPECT_NEAR(count[2] / (double)n, 0.125, 0.01);
}

TEST(Pipeline, SameInputGivesIdenticalPcm) {
    std::vector<int16_t> runs[2];
    // Both passes build their input afresh and restart from the same seed; a value carried over
    // from the first pass or read from unset memory would make the PCM differ.
    for (auto& pcm : runs) {
        audio_data a = make(2 * 48000, 48000, 2, [](uint64_t i, uint32_t c) {
            return (float)(0.6 * std::sin(i * (0.05 + 0.01 * c)) * std::sin(i * 0.0003));
        });
        ASSERT_EQ(resample_44k(&a), 0);
        trim_silence(&a);
        double lufs;
        gain_result g;
        ASSERT_TRUE(measure_loudness(&a, &lufs));
        // A target of -3 is high enough to make the limiter work, so its path is part of the
        // comparison.
        ASSERT_EQ(apply_gain_and_limit(&a, -3, lufs, &g), 0);
        EXPECT_TRUE(g.limited);
        pcm.resize(a.frames * 2);
        uint32_t seed = DITHER_SEED;
        dither_block(a.samples, pcm.size(), pcm.data(), &seed);
        audio_free(&a);
    }
    ASSERT_EQ(runs[0].size(), runs[1].size());
    EXPECT_EQ(0, memcmp(runs[0].data(), runs[1].data(), runs[0].size() * 2));
}

// The streaming stages fed in uneven chunks give exactly what the whole-signal
// functions give: trim bounds and loudness of the scan, resampled frames, limited
// frames. The signal has a silent lead, a quiet passage longer than the margins in the
// middle, a lone loud frame near the end and quiet noise after it.
TEST(Streaming, ChunksGiveTheWholeSignalResult) {
    // 0.001 and 0.0005 lie below the quiet threshold of 0.00178. The passage in the middle still
    // has to stay, as loud sound follows it; the tail goes except for the margin after frame
    // 150000.
    auto signal = [](uint64_t i, uint32_t c) {
        double t = (double)i / 48000;
        if (i < 5000) return 0.0f;                                               // silent lead
        if (i >= 30000 && i < 60000) return (float)(0.001 * std::sin(i * 0.3));  // quiet, kept
        if (i == 150000) return 0.9f;
        if (i > 100000) return (float)(c ? 0.0005 : -0.0005);  // quiet tail
        return (float)(0.8 * std::sin(2 * pi * 440 * t) * std::sin(t * 3 + c));
    };
    // Pushes from a single frame to well over the margin length. The loops below start at
    // different places in this list, so the stages are not cut at the same frames.
    const uint64_t sizes[] = {1, 7, 220, 2205, 4096, 333};
    audio_data whole = make(160000, 48000, 2, signal);
    ASSERT_EQ(resample_44k(&whole), 0);

    // Resampler: uneven pushes.
    audio_data src = make(160000, 48000, 2, signal);
    resampler r;
    ASSERT_EQ(resampler_init(&r, 48000), 0);
    // Starts empty; the pushes append to it, and the result then serves as input for the scan and
    // limiter checks.
    frame_buf out{};
    for (uint64_t f = 0, k = 0; f < src.frames; k++) {
        uint64_t n = std::min(sizes[k % 6], src.frames - f);
        ASSERT_EQ(resampler_push(&r, src.samples + 2 * f, n, &out), 0);
        f += n;
    }
    // The last output frames depend on input that has not come yet, so they appear only once
    // finish says that nothing more follows.
    ASSERT_EQ(resampler_finish(&r, &out), 0);
    resampler_free(&r);
    ASSERT_EQ(out.frames, whole.frames);
    EXPECT_EQ(0, memcmp(out.s, whole.samples, whole.frames * 2 * sizeof(float)));

    // Scan against trim and measure, with and without trimming; also with the signal
    // loud up to its end, where the end fade falls on loud frames.
    audio_data loud_end = make(out.frames, QVA_RATE, 2, [&](uint64_t i, uint32_t c) {
        return i < 90000 ? out.s[2 * i + c] : (float)(0.7 * std::sin(i * 0.05 + c));
    });
    // A null pointer selects the loud_end signal, so the loop covers two signals, each with and
    // without trimming.
    for (const frame_buf* sig : {(const frame_buf*)&out, (const frame_buf*)nullptr})
        for (bool trim : {true, false}) {
            const float* x = sig ? sig->s : loud_end.samples;
            const uint64_t frames = out.frames;
            SCOPED_TRACE(std::string(sig ? "quiet tail" : "loud end") + (trim ? ", trim" : ", no trim"));
            track_scan scan;
            scan_init(&scan, trim);
            for (uint64_t f = 0, k = 0; f < frames; k++) {
                uint64_t n = std::min(sizes[(k + 3) % 6], frames - f);
                ASSERT_EQ(scan_add(&scan, x + 2 * f, n), 0);
                f += n;
            }
            uint64_t first = 0, last = 0;
            bool measured = false;
            double lufs = 0, want_lufs = 0;
            ASSERT_EQ(scan_finish(&scan, &first, &last, &measured, &lufs), 0);
            scan_free(&scan);
            // frames * 8 is two channels of four bytes. trim_silence works in place, so it gets
            // its own copy and x stays whole for the next round.
            audio_data t{(float*)malloc(frames * 8), frames, 2, QVA_RATE};
            memcpy(t.samples, x, frames * 8);
            if (trim) trim_silence(&t);
            ASSERT_TRUE(measure_loudness(&t, &want_lufs));
            EXPECT_EQ(last - first, t.frames);
            if (trim) {
                // The silent lead is about 4590 frames at 44.1 kHz, longer than the 2205-frame
                // margin, so some of it has to go.
                EXPECT_GT(first, 0u);
                if (sig) {
                    EXPECT_GT(last, resample_out_frames(150000, 48000) + 2205);  // the lone frame counts
                }
                // last is one past the final kept frame. The quiet tail after the lone frame is
                // about 9190 output frames, more than a margin, so it is cut; the loud end leaves
                // nothing to cut.
                EXPECT_EQ(last < frames, sig != nullptr);
            }
            ASSERT_TRUE(measured);
            EXPECT_EQ(lufs, want_lufs);
            audio_free(&t);
        }
    audio_free(&loud_end);

    // Limiter: uneven pushes against the whole buffer at once.
    std::vector<float> lim(out.frames * 2);
    limiter* l = new limiter;
    limiter_init(l, -3, -20);
    uint64_t done = 0;
    for (uint64_t f = 0, k = 0; f < out.frames; k++) {
        uint64_t n = std::min(sizes[(k + 1) % 6], out.frames - f);
        // The limiter holds frames back for its look-ahead, so a push may return fewer than it was
        // given. done counts the output and f the input, and the two must not be mixed up.
        done += limiter_push(l, out.s + 2 * f, n, lim.data() + 2 * done);
        f += n;
    }
    // Hands out the frames still held back; after this the output is as long as the input.
    done += limiter_finish(l, lim.data() + 2 * done);
    gain_result gs, gw;
    limiter_result(l, &gs);
    delete l;
    ASSERT_EQ(done, out.frames);
    // Overwrites whole, which until here was the reference for the resampler, so this call has to
    // stay after that comparison.
    ASSERT_EQ(apply_gain_and_limit(&whole, -3, -20, &gw), 0);
    EXPECT_TRUE(gs.limited && gw.limited);
    EXPECT_EQ(gs.peak_in_db, gw.peak_in_db);
    EXPECT_EQ(0, memcmp(lim.data(), whole.samples, whole.frames * 2 * sizeof(float)));
    frame_buf_free(&out);
    audio_free(&src);
    audio_free(&whole);
}

TEST(Mp3Clean, FindsTheFirstFrame) {
    // The size is stored in four bytes of seven bits: 300 = 2 * 128 + 44 becomes 0, 0, 2, 44. It
    // leaves out the 10-byte header and the footer, which flag 0x10 announces and which adds
    // another 10 bytes.
    auto id3v2 = [](uint32_t size, bool footer) {
        // Tag body full of sync-like bytes.
        std::vector<uint8_t> t(10 + size + (footer ? 10 : 0), 0xFF);
        const uint8_t head[10] = {'I',
                                  'D',
                                  '3',
                                  4,
                                  0,
                                  (uint8_t)(footer ? 0x10 : 0),
                                  (uint8_t)((size >> 21) & 0x7f),
                                  (uint8_t)((size >> 14) & 0x7f),
                                  (uint8_t)((size >> 7) & 0x7f),
                                  (uint8_t)(size & 0x7f)};
        memcpy(t.data(), head, 10);
        return t;
    };
    std::vector<uint8_t> frame(600, 0x55);
    frame[0] = 0xFF;
    frame[1] = 0xFB;
    std::vector<uint8_t> v1(128, 0);
    memcpy(v1.data(), "TAG", 3);
    auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // 0xFF followed by 0x10 is not a frame start, since the second byte lacks the three top bits
    // of the sync. The search has to go on past it.
    std::vector<uint8_t> junk = {0x00, 0x12, 0xFF, 0x10};
    struct {
        const char* name;
        std::vector<uint8_t> data;
        size_t start, len;
    } cases[] = {
        {"bare frame", frame, 0, 600},
        {"id3v2", cat({id3v2(300, false), frame}), 310, 600},
        {"id3v2 with footer", cat({id3v2(300, true), frame}), 320, 600},
        {"two id3v2 tags", cat({id3v2(20, false), id3v2(1000, false), frame}), 1040, 600},
        {"id3v1 at the end", cat({frame, v1}), 0, 600},
        {"junk before the sync", cat({junk, frame, v1}), 4, 600},
        {"2500-byte size", cat({id3v2(2500, false), frame}), 2510, 600},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Values that match no case, so outputs left unwritten are noticed.
        size_t start = 99, len = 99;
        ASSERT_EQ(mp3_clean_range(c.data.data(), c.data.size(), &start, &len), 0);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(len, c.len);
    }

    // No bytes at all, bytes without a sync, a tag with nothing after it although its body is full
    // of 0xFF, a tag cut short, and a lone 0xFF with no second byte to complete the sync.
    std::vector<uint8_t> none[] = {
        {}, std::vector<uint8_t>(500, 0x11), id3v2(400, false), cat({id3v2(1000, false)}), {0xFF}};
    none[3].resize(200);  // tag claims more than the file holds
    for (auto& d : none) {
        size_t start, len;
        EXPECT_EQ(mp3_clean_range(d.data(), d.size(), &start, &len), 1);
        EXPECT_STREQ(qva_error(), "the MP3 encoder wrote no frames");
    }
}
