// side_by_side.h - contenders timed in interleaved rounds on the same input.
//
// Each round runs every contender once (in turn, so drifts in clock speed or
// cache state hit all of them alike); the result per contender is the median
// of its rounds, with the fastest and slowest round as its range.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

struct sbs_time {
    double median_s, min_s, max_s;
};

// Seconds per call of each contender; reps calls make one timed sample.
inline std::vector<sbs_time> sbs_rounds(const std::vector<std::function<void()>>& contenders, int rounds = 5,
                                        int reps = 1) {
    std::vector<std::vector<double>> t(contenders.size());
    for (int r = 0; r < rounds; r++)
        for (size_t c = 0; c < contenders.size(); c++) {
            auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < reps; i++) contenders[c]();
            t[c].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps);
        }
    std::vector<sbs_time> out;
    for (std::vector<double>& v : t) {
        std::sort(v.begin(), v.end());
        out.push_back({v[v.size() / 2], v.front(), v.back()});
    }
    return out;
}

// "name: <what> (target <target>)" and MISSED when the target is not met; true when met.
inline bool sbs_verdict(const char* name, const char* what, const char* target, bool met) {
    printf("%s: %s (target %s)%s\n", name, what, target, met ? "" : " MISSED");
    return met;
}
