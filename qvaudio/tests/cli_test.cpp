// cli_test.cpp - qvaudio's command line in process: usage, argument scan, the
// messages and exit codes of wrong calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvaudio.h"

namespace {

struct run_result {
    int code;
    std::string out, err;
};

run_result run(std::vector<std::string> args) {
    args.insert(args.begin(), "qvaudio");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    run_result r;
    r.code = qva_main((int)args.size(), argv.data(), &r.out, &r.err);
    return r;
}

const char usage[] = "usage: qvaudio prepare --out OUT.mp3 [--lufs -21] [--kbps 192] [--no-trim] IN [IN...]\n"
                     "       qvaudio probe IN\n";
const char needs[] = "prepare needs --out and at least one input\n";

}  // namespace

TEST(Cli, WrongCalls) {
    struct {
        std::vector<std::string> args;
        int code;
        const char* err;
    } cases[] = {
        {{}, 2, usage},
        {{"prepare"}, 2, usage},
        {{"probe"}, 2, usage},
        {{"bogus"}, 2, usage},
        {{"prepare", "in.wav"}, 1, needs},
        {{"prepare", "--out", "o.mp3"}, 1, needs},
        {{"prepare", "in.wav", "--out"}, 1, needs},  // trailing --out is an input
        {{"prepare", "--no-trim", "--lufs", "-14"}, 1, needs},
        {{"mix", "a.wav", "b.wav"}, 1, "unknown command\n"},
        {{"PROBE", "a.wav"}, 1, "unknown command\n"},
    };
    for (auto& c : cases) {
        std::string line;
        for (auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        run_result r = run(c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

// Inputs that cannot be read fail with their base name first, whatever the decoder.
TEST(Cli, UnreadableInputNamesTheFile) {
    struct {
        std::vector<std::string> args;
        const char* prefix;
    } cases[] = {
        {{"probe", "no/such/dir/missing.flac"}, "missing.flac: "},
        {{"probe", "no\\such\\missing.wav"}, "missing.wav: "},
        {{"prepare", "--out", "o.mp3", "--out"}, "--out: "},  // the value-less --out is an input
        {{"prepare", "--out", "o.mp3", "gone.ogg", "b.wav"}, "gone.ogg: "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        run_result r = run(c.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err.rfind(c.prefix, 0), 0u) << r.err;
        EXPECT_EQ(r.err.back(), '\n');
        EXPECT_EQ(r.out, "");
    }
}

TEST(Cli, ArgumentScan) {
    auto parse = [](std::vector<std::string> args, prepare_options* o) {
        args.insert(args.begin(), {"qvaudio", "prepare"});
        static std::vector<std::string> keep;
        keep = args;
        static std::vector<char*> argv;
        argv.clear();
        for (auto& a : keep) argv.push_back(a.data());
        return parse_prepare_args((int)argv.size(), argv.data(), o);
    };
    prepare_options o;
    ASSERT_EQ(parse({"a.wav", "--out", "x.mp3", "b.wav", "--no-trim", "c.wav"}, &o), 0);
    EXPECT_STREQ(o.out, "x.mp3");
    ASSERT_EQ(o.inputs, 3);
    EXPECT_STREQ(o.input[0], "a.wav");
    EXPECT_STREQ(o.input[2], "c.wav");
    EXPECT_FALSE(o.trim);
    EXPECT_EQ(o.lufs, -21.0);
    EXPECT_EQ(o.kbps, 192);

    // A repeated option keeps its last value.
    ASSERT_EQ(parse({"--lufs", "-14", "--out", "1.mp3", "a", "--kbps", "128", "--lufs", "-16.5", "--out", "2.mp3",
                     "--kbps", "320"},
                    &o),
              0);
    EXPECT_EQ(o.lufs, -16.5);
    EXPECT_EQ(o.kbps, 320);
    EXPECT_STREQ(o.out, "2.mp3");
    EXPECT_TRUE(o.trim);

    // Values are read like atof / atoi: the leading number, else 0.
    ASSERT_EQ(parse({"--out", "o", "--lufs", "-9dB", "--kbps", "256k", "a"}, &o), 0);
    EXPECT_EQ(o.lufs, -9.0);
    EXPECT_EQ(o.kbps, 256);
    ASSERT_EQ(parse({"--out", "o", "--lufs", "loud", "--kbps", "nan", "a"}, &o), 0);
    EXPECT_EQ(o.lufs, 0.0);
    EXPECT_EQ(o.kbps, 0);

    // An option word at the end has no value and is an input.
    ASSERT_EQ(parse({"--out", "o", "a", "--kbps"}, &o), 0);
    ASSERT_EQ(o.inputs, 2);
    EXPECT_STREQ(o.input[1], "--kbps");

    // At most 64 inputs; options after them still count.
    std::vector<std::string> many;
    for (int i = 0; i < 70; i++) many.push_back("in" + std::to_string(i));
    many.push_back("--out");
    many.push_back("last.mp3");
    ASSERT_EQ(parse(many, &o), 0);
    EXPECT_EQ(o.inputs, 64);
    EXPECT_STREQ(o.input[63], "in63");
    EXPECT_STREQ(o.out, "last.mp3");
}
