// profile.cpp - per-mod profile: time per frame (mean and max over the last
// second), time by entry (event name, tasks, loading), QB calls and memory.
// Measured with the plug-in's clock around each outermost entry into a mod and
// around each mod's turn of the frame; nothing is measured while it is off.
#include "modapi.h"

#include <cstdio>
#include <cstring>

void profile_configure(ps3mod_host* h) {
    int64_t s = h->config_int(h, "profile_s", 0);
    g_modapi.profile_s = s < 0 ? 0 : (s > 86400 ? 86400 : (int)s);
    g_modapi.profile_at_exit = h->config_bool(h, "profile", 0) != 0;
    g_modapi.profile_on = g_modapi.profile_at_exit || g_modapi.profile_s > 0;
    g_modapi.profile_logged = modapi_now();
}

void profile_add(mod_record* m, const char* label, double seconds) {
    mod_profile& p = m->prof;
    if (!label) label = "other";
    int i = 0;
    while (i < p.labels && strcmp(p.label[i], label) != 0) i++;
    if (i == p.labels) {
        if (p.labels < MODAPI_PROFILE_LABELS - 1 || strcmp(label, "other") == 0) {
            snprintf(p.label[i], sizeof p.label[i], "%s", label);
            p.labels++;
        } else {
            // the table is full: the rest counts as "other" (kept as the last row)
            profile_add(m, "other", seconds);
            return;
        }
    }
    p.split[i] += seconds;
    p.calls[i]++;
    p.frame_cur += seconds;
    if (!g_modapi.prof_in_turn) p.measured += seconds;
}

void profile_frame(double now) {
    for (int i = 0; i < g_modapi.mod_count; i++) {
        mod_profile& p = g_modapi.mods[i]->prof;
        p.win_sum += p.frame_cur;
        if (p.frame_cur > p.win_max) p.win_max = p.frame_cur;
        p.win_frames++;
        p.frame_cur = 0;
        if (p.win_start == 0) p.win_start = now;
        if (now - p.win_start >= 1.0) {
            p.mean_s = p.win_sum / p.win_frames;
            p.max_s = p.win_max;
            p.win_start = now;
            p.win_sum = p.win_max = 0;
            p.win_frames = 0;
        }
    }
    if (g_modapi.profile_s > 0 && now - g_modapi.profile_logged >= g_modapi.profile_s) {
        g_modapi.profile_logged = now;
        profile_log();
    }
}

void profile_frame_times(const mod_profile& p, double* mean, double* max) {
    *mean = p.mean_s;
    *max = p.max_s;
    if (*mean == 0 && p.win_frames > 0) {  // under a second so far
        *mean = p.win_sum / p.win_frames;
        *max = p.win_max;
    }
}

void profile_log() {
    modapi_log(PS3MOD_LOG_INFO, "profile: mod, frame mean ms, frame max ms (last second), measured ms, entries ms, "
                                "QB calls, memory KB, peak KB");
    for (int i = 0; i < g_modapi.mod_count; i++) {
        const mod_record* m = g_modapi.mods[i];
        const mod_profile& p = m->prof;
        double mean, max;
        profile_frame_times(p, &mean, &max);
        double entries = 0;
        for (int k = 0; k < p.labels; k++) entries += p.split[k];
        modapi_log(PS3MOD_LOG_INFO, "profile: %s %.3f %.3f %.3f %.3f %llu %zu %zu", m->id, mean * 1e3, max * 1e3,
                   p.measured * 1e3, entries * 1e3, (unsigned long long)p.qb_calls, m->mem_used >> 10,
                   m->mem_peak >> 10);
        for (int k = 0; k < p.labels; k++)
            modapi_log(PS3MOD_LOG_INFO, "profile: %s   %s %.3f ms, %llu entries", m->id, p.label[k], p.split[k] * 1e3,
                       (unsigned long long)p.calls[k]);
    }
}
