// qb_bench.cpp - QB key throughput on 16-byte names and the cost of symbol_find.
// Targets: keys at least 100 million bytes per second; symbol_find of a present key under 100 ns.
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "host.h"
#include "qb.h"

namespace {

std::vector<std::string> names16() {
    std::vector<std::string> v;
    for (int i = 0; i < 1024; i++) {
        char b[17];
        snprintf(b, sizeof b, "Skater_Name_%04d", i);
        v.push_back(b);
    }
    return v;
}

void BM_qb_key_16(benchmark::State& st) {
    auto names = names16();
    size_t i = 0;
    for (auto _ : st) {
        const std::string& n = names[i++ & 1023];
        benchmark::DoNotOptimize(qb_key(n.data(), n.size()));
    }
    st.SetBytesProcessed((int64_t)st.iterations() * 16);
}

// A symbol table of 20000 entries (chains of about one entry, some of three)
// in guest memory; lookups of keys that are present.
std::vector<uint32_t> g_keys;

void build_table() {
    uint32_t table = gm_alloc(QB_SYMBOL_BUCKETS * 4, 16);
    gm_write_u32(QB_SYMBOL_TABLE_WORD, table);
    for (int i = 0; i < 20000; i++) {
        char b[32];
        snprintf(b, sizeof b, "bench_symbol_%d", i);
        uint32_t key = qb_key(b), e = gm_alloc(QB_ENTRY_SIZE, 16);
        uint32_t bucket = table + 4 * (key & (QB_SYMBOL_BUCKETS - 1));
        gm_write_u32(e, 0x00200100);
        gm_write_u32(e + 4, key);
        gm_write_u32(e + 12, (uint32_t)i);
        gm_write_u32(e + 16, gm_read_u32(bucket));
        gm_write_u32(bucket, e);
        g_keys.push_back(key);
    }
}

void BM_symbol_find(benchmark::State& st) {
    size_t i = 0;
    for (auto _ : st) benchmark::DoNotOptimize(symbol_find(g_keys[i++ % g_keys.size()]));
}

}  // namespace

BENCHMARK(BM_qb_key_16);
BENCHMARK(BM_symbol_find);

int main(int argc, char** argv) {
    host_options o;
    o.quiet = true;
    if (host_create(&o) != HOST_OK) return 1;
    qb_init(host_table_new("bench_qb"));
    build_table();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    host_shutdown();
    return 0;
}
