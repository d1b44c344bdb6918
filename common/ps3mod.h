/* ps3mod.h - the binary contract between the port (host) and its plug-ins.
 *
 * Every record here is shared with the host as raw memory: the layout is
 * fixed by offset, checked at compile time below, and identical on the
 * Linux and Windows (MinGW-w64) targets. Plain C, so the host and every
 * plug-in can include it; no C++ type crosses the boundary. */
#ifndef PS3MOD_H
#define PS3MOD_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define PS3MOD_EXPORT __declspec(dllexport)
#else
#define PS3MOD_EXPORT __attribute__((visibility("default")))
#endif

/* ABI version word: major in the upper 16 bits, minor in the lower 16. */
#define PS3MOD_ABI(major, minor) ((uint32_t)(((uint32_t)(major) << 16) | (uint32_t)(minor)))
#define PS3MOD_ABI_MAJOR(word) ((uint32_t)(word) >> 16)
#define PS3MOD_ABI_MINOR(word) ((uint32_t)(word)&0xFFFFu)

/* Host table size per ABI level; a plug-in tests the size before using a slot. */
#define PS3MOD_HOST_SIZE_1_0 312u /* slots 80..304 */
#define PS3MOD_HOST_SIZE_1_1 320u /* + set_pacing */
#define PS3MOD_HOST_SIZE_1_2 392u /* + handles, heap, services, rescan, screenshot, debug_lines */
#define PS3MOD_HOST_SIZE_1_3 424u /* + input state, key names, texture redirect */

#define PS3MOD_CTX_LAYOUT 1u
#define PS3MOD_LIFT_ABI 1u

/* The game's table-of-contents value, loaded into r2 for guest calls. */
#define PS3MOD_GAME_TOC 0x00C78390u

/* Event numbers. */
enum {
    PS3MOD_EVENT_FRAME = 1,     /* a frame was presented */
    PS3MOD_EVENT_VBLANK = 2,    /* guest vblank */
    PS3MOD_EVENT_RESIZE = 3,    /* display resized */
    PS3MOD_EVENT_READY = 4,     /* display ready */
    PS3MOD_EVENT_SCREENSHOT = 6 /* a screenshot request finished */
};

/* Hook kinds. */
enum {
    PS3MOD_HOOK_WRAP = 0,   /* callback runs the body itself via call_through */
    PS3MOD_HOOK_REPLACE = 1 /* callback is the whole function */
};
#define PS3MOD_MAX_CALL_SITES 4u

/* Log levels. */
enum { PS3MOD_LOG_ERROR = 0, PS3MOD_LOG_WARN = 1, PS3MOD_LOG_INFO = 2, PS3MOD_LOG_DETAIL = 3 };

/* debug_lines operations. */
enum {
    PS3MOD_LINES_PIXELS = 0, /* replace the line list, frame pixels */
    PS3MOD_LINES_NDC = 1,    /* replace the line list, device coordinates */
    PS3MOD_TRIS_PIXELS = 2,  /* replace the triangle list, frame pixels */
    PS3MOD_TRIS_NDC = 3,     /* replace the triangle list, device coordinates */
    PS3MOD_LINES_QUERY = 4   /* NULL, 0: 1 when overlays can be drawn */
};

/* mods_rescan what. */
enum { PS3MOD_RESCAN_MODS = 0, PS3MOD_RESCAN_TEXTURES = 2 };

/* Input devices (ps3mod_input.device). */
enum { PS3MOD_DEVICE_KEYBOARD = 1, PS3MOD_DEVICE_CONTROLLER = 2 };

/* Guest register context handed to hook callbacks (layout 1). */
typedef struct ps3mod_ctx {
    uint64_t gpr[32];      /* 0: r0..r31 (r1 stack, r2 TOC, r3 arg/result) */
    double fpr[32];        /* 256: f0..f31 */
    uint8_t reserved[560]; /* 512..1071: host's own state */
    uint64_t thread_id;    /* 1072: guest thread id */
} ps3mod_ctx;

/* Plug-in description record, filled in ps3mod_query and ps3mod_init. */
typedef struct ps3mod_info {
    uint32_t host_word;      /* 0: left to the host */
    uint32_t abi_version;    /* 4: ABI the plug-in declares */
    uint32_t ctx_layout;     /* 8: 1 */
    uint32_t lift_abi;       /* 12: 1 */
    const char* name;        /* 16: display name */
    const char* version;     /* 24: version text */
    const char* product;     /* 32: product name */
    const char* description; /* 40: one-line description */
    const char* exe_id;      /* 48: required game-executable id */
    uint64_t reserved_56;    /* 56: 0 */
    const uint32_t* hooks;   /* 64: hooked guest entries, NULL when empty */
    uint32_t hook_count;     /* 72 */
    uint32_t reserved_76;    /* 76: 0 */
} ps3mod_info;

/* Call record for guest_call_ex. */
typedef struct ps3mod_call {
    uint32_t size;        /* 0: 168 */
    uint32_t descriptor;  /* 4: function descriptor address, or 0 */
    uint32_t entry;       /* 8: entry address (when descriptor is 0) */
    uint32_t toc;         /* 12: r2 for the call (when descriptor is 0) */
    uint32_t int_count;   /* 16: integer arguments (at most 8) */
    uint32_t float_count; /* 20: float arguments (at most 8) */
    uint64_t ints[8];     /* 24: r3..r10 */
    double floats[8];     /* 88: f1..f8 */
    uint64_t r3;          /* 152: out: r3 */
    uint64_t r4;          /* 160: out: second result word */
} ps3mod_call;

/* Display state, filled by display_info and carried by events. */
typedef struct ps3mod_display_info {
    uint32_t size; /* 0: in 64; out bytes filled */
    uint32_t reserved_4;
    uint32_t window_width;  /* 8: client area */
    uint32_t window_height; /* 12 */
    uint32_t frame_width;   /* 16: presented frame (overlay space) */
    uint32_t frame_height;  /* 20 */
    uint32_t render_width;  /* 24: game's internal resolution */
    uint32_t render_height; /* 28 */
    uint64_t reserved_32;
    uint64_t frames_presented; /* 40 */
    uint64_t vblanks;          /* 48 */
    float refresh_hz;          /* 56 */
    uint32_t reserved_60;
} ps3mod_display_info;

/* The single argument of an event callback. */
typedef struct ps3mod_event {
    uint32_t size; /* 0: bytes valid */
    uint32_t reserved_4;
    uint64_t count;              /* 8: running count (vblank number) */
    ps3mod_display_info display; /* 16: display state at the event */
    int32_t shot_result;         /* 80: screenshot: 0 = written */
    uint32_t reserved_84;
    const char* shot_path; /* 88: screenshot: file path */
} ps3mod_event;

/* Rate values of ps3mod_pacing besides a positive Hz figure. */
#define PS3MOD_RATE_DEFAULT 0.0
#define PS3MOD_RATE_MONITOR (-1.0)
#define PS3MOD_RATE_UNCAPPED (-2.0)
#define PS3MOD_RATE_VBLANK (-3.0)

/* Frame pacing request for set_pacing. */
typedef struct ps3mod_pacing {
    uint32_t size;       /* 0: 32 */
    uint32_t reserved_4; /* 4: 0 */
    double vblank_rate;  /* 8 */
    double flip_rate;    /* 16 */
    int32_t vsync;       /* 24: <0 default, 0 off, 1 on */
    int32_t latency;     /* 28: 0 default, else 1..3 */
} ps3mod_pacing;

/* Result of mods_rescan. */
typedef struct ps3mod_rescan {
    uint32_t size;             /* 0: 56 */
    uint32_t files;            /* 4 */
    uint32_t added;            /* 8 */
    uint32_t removed;          /* 12 */
    uint32_t changed;          /* 16 */
    uint32_t textures;         /* 20 */
    uint32_t textures_added;   /* 24 */
    uint32_t textures_removed; /* 28 */
    uint32_t textures_changed; /* 32 */
    uint32_t reserved_36[3];
    double ms; /* 48: time taken */
} ps3mod_rescan;

/* Overlay item: a line, or one triangle vertex at (x0, y0). */
typedef struct ps3mod_line {
    float x0, y0, x1, y1; /* 0..15 */
    uint32_t colour;      /* 16: 0xRRGGBBAA */
    float width;          /* 20 */
} ps3mod_line;

#define PS3MOD_INPUT_BINDINGS 24
typedef struct ps3mod_binding {
    uint16_t key; /* bound key code, 0 = unbound */
    uint16_t reserved[3];
} ps3mod_binding;

/* Input state for input_state. */
typedef struct ps3mod_input {
    uint32_t size;          /* 0: 216 */
    uint32_t device;        /* 4: 1 keyboard, 2 controller */
    uint32_t device_serial; /* 8: changes whenever the device changes */
    uint32_t keyboard_play; /* 12: non-zero when the keyboard can play */
    uint32_t reserved_16[2];
    ps3mod_binding bindings[PS3MOD_INPUT_BINDINGS]; /* 24 */
} ps3mod_input;

/* Header of every service table; function pointers follow. */
typedef struct ps3mod_service_header {
    uint32_t size; /* bytes, including this header */
    uint32_t version;
} ps3mod_service_header;

typedef struct ps3mod_host ps3mod_host;

/* Hook callback: runs on the guest thread that entered the hooked function. */
typedef void (*ps3mod_hook_fn)(ps3mod_ctx* ctx, uint64_t hook_value, uint64_t user, uint32_t return_address);
/* Event callback: may run on a host thread. */
typedef void (*ps3mod_event_fn)(const ps3mod_event* event);

/* Host table, owned by the host; valid from ps3mod_init until after ps3mod_shutdown. */
struct ps3mod_host {
    uint32_t size;        /* 0: table bytes (ABI level) */
    uint32_t abi_version; /* 4 */
    uint32_t ctx_layout;  /* 8 */
    uint32_t reserved_12;
    uint32_t lift_abi;      /* 16 */
    uint32_t hooks_enabled; /* 20: non-zero in a hooks build */
    const char* exe_id;     /* 24: running executable id or NULL */
    uint64_t reserved_32;
    uint64_t reserved_40;
    const char* plugin_path; /* 48: this plug-in's library file */
    const char* ini_path;    /* 56: this plug-in's ini or NULL/"" */
    const char* mods_root;   /* 64: mods root or NULL/"" */
    uint64_t reserved_72;

    void (*log)(ps3mod_host* host, int32_t level, const char* fmt, ...); /* 80 */
    uint8_t (*read_u8)(uint32_t addr);                                   /* 88 */
    uint16_t (*read_u16)(uint32_t addr);                                 /* 96 */
    uint32_t (*read_u32)(uint32_t addr);                                 /* 104 */
    void* reserved_112;
    float (*read_f32)(uint32_t addr);                 /* 120 */
    double (*read_f64)(uint32_t addr);                /* 128 */
    void (*write_u8)(uint32_t addr, uint8_t value);   /* 136 */
    void (*write_u16)(uint32_t addr, uint16_t value); /* 144 */
    void (*write_u32)(uint32_t addr, uint32_t value); /* 152 */
    void (*write_u64)(uint32_t addr, uint64_t value); /* 160 */
    void (*write_f32)(uint32_t addr, float value);    /* 168 */
    void* reserved_176;
    int32_t (*read_bytes)(uint32_t addr, void* dst, uint32_t len);     /* 184 */
    void (*write_bytes)(uint32_t addr, const void* src, uint32_t len); /* 192 */
    void* (*guest_ptr)(uint32_t addr, uint32_t len);                   /* 200 */
    void* reserved_208;
    int32_t (*hook_register)(ps3mod_host* host, uint32_t entry, ps3mod_hook_fn fn, uint64_t user, int32_t kind,
                             const uint32_t* sites, uint32_t site_count);                              /* 216 */
    uint64_t (*call_through)(ps3mod_ctx* ctx, uint64_t hook_value);                                    /* 224 */
    int32_t (*is_hookable)(uint32_t addr);                                                             /* 232 */
    uint64_t (*guest_call)(ps3mod_ctx* ctx, uint32_t descriptor, uint32_t argc, const uint64_t* args); /* 240 */
    int32_t (*guest_call_ex)(ps3mod_ctx* ctx, ps3mod_call* call);                                      /* 248 */
    const char* (*config_string)(ps3mod_host* host, const char* key, const char* def);                 /* 256 */
    int64_t (*config_int)(ps3mod_host* host, const char* key, int64_t def);                            /* 264 */
    double (*config_float)(ps3mod_host* host, const char* key, double def);                            /* 272 */
    int32_t (*config_bool)(ps3mod_host* host, const char* key, int32_t def);                           /* 280 */
    int32_t (*display_info)(ps3mod_display_info* info);                                                /* 288 */
    int32_t (*event_subscribe)(ps3mod_host* host, uint32_t event, ps3mod_event_fn fn, uint64_t user);  /* 296 */
    void* reserved_304;
    /* ABI 1.1 */
    int32_t (*set_pacing)(ps3mod_host* host, const ps3mod_pacing* pacing); /* 312 */
    /* ABI 1.2 */
    int32_t (*hook_register_handle)(ps3mod_host* host, uint32_t entry, ps3mod_hook_fn fn, uint64_t user, int32_t kind,
                                    const uint32_t* sites, uint32_t site_count, uint32_t* handle);         /* 320 */
    void (*hook_enable)(ps3mod_host* host, uint32_t handle, int32_t on);                                   /* 328 */
    uint32_t (*guest_alloc)(ps3mod_host* host, uint32_t size, uint32_t align);                             /* 336 */
    void (*guest_free)(ps3mod_host* host, uint32_t addr);                                                  /* 344 */
    int32_t (*service_register)(ps3mod_host* host, const char* name, uint32_t version, const void* table); /* 352 */
    const void* (*service_lookup)(ps3mod_host* host, const char* name, uint32_t version);                  /* 360 */
    int32_t (*mods_rescan)(ps3mod_host* host, int32_t what, ps3mod_rescan* out);                           /* 368 */
    int32_t (*screenshot)(ps3mod_host* host, const char* path, int32_t game_only);                         /* 376 */
    int32_t (*debug_lines)(ps3mod_host* host, const ps3mod_line* items, uint32_t count, int32_t op);       /* 384 */
    /* ABI 1.3 */
    int32_t (*input_state)(ps3mod_host* host, ps3mod_input* out);                        /* 392 */
    const char* (*key_name)(uint32_t key);                                               /* 400 */
    int32_t (*key_label)(uint32_t key, char* buf, uint32_t size);                        /* 408 */
    void (*texture_redirect)(ps3mod_host* host, uint64_t texture_key, const char* path); /* 416 */
};

/* Plug-in exports (plain C linkage); every plug-in defines the three. */
PS3MOD_EXPORT int32_t ps3mod_query(ps3mod_info* info);
PS3MOD_EXPORT int32_t ps3mod_init(ps3mod_host* host, ps3mod_info* info);
PS3MOD_EXPORT void ps3mod_shutdown(void);
typedef int32_t (*ps3mod_query_fn)(ps3mod_info* info);
typedef int32_t (*ps3mod_init_fn)(ps3mod_host* host, ps3mod_info* info);
typedef void (*ps3mod_shutdown_fn)(void);

/* Copies a plug-in's description into the host's record, all but the host's word at 0. */
static inline void ps3mod_info_copy(ps3mod_info* info, const ps3mod_info* desc) {
    if (info) memcpy((char*)info + 4, (const char*)desc + 4, sizeof(ps3mod_info) - 4);
}

/* ps3mod_init results: any other non-zero value also leaves the plug-in inactive. */
enum {
    PS3MOD_INIT_OK = 0,          /* loaded, hooks and services registered */
    PS3MOD_INIT_DECLINED = 1,    /* stays inactive; the reason was logged */
    PS3MOD_INIT_HOOK_FAILED = 2, /* a hook could not be registered */
    PS3MOD_INIT_FAILED = -1      /* set-up failed part way; the reason was logged */
};

/* True when the host table reaches past the slot and the slot is set. */
#define PS3MOD_HAS(host, slot)                                                                                         \
    ((host)->size >= offsetof(ps3mod_host, slot) + sizeof((host)->slot) && (host)->slot != NULL)

#ifdef __cplusplus
}
#endif

/* Layout checks: the same on every target. */
#ifdef __cplusplus
#define PS3MOD_CHECK(cond) static_assert(cond, #cond)
#else
#define PS3MOD_CHECK(cond) _Static_assert(cond, #cond)
#endif
#define PS3MOD_AT(type, field, off) PS3MOD_CHECK(offsetof(type, field) == (off))

PS3MOD_CHECK(sizeof(void*) == 8);
PS3MOD_CHECK(sizeof(ps3mod_ctx) == 1080);
PS3MOD_AT(ps3mod_ctx, gpr, 0);
PS3MOD_AT(ps3mod_ctx, fpr, 256);
PS3MOD_AT(ps3mod_ctx, thread_id, 1072);

PS3MOD_CHECK(sizeof(ps3mod_info) == 80);
PS3MOD_AT(ps3mod_info, abi_version, 4);
PS3MOD_AT(ps3mod_info, ctx_layout, 8);
PS3MOD_AT(ps3mod_info, lift_abi, 12);
PS3MOD_AT(ps3mod_info, name, 16);
PS3MOD_AT(ps3mod_info, version, 24);
PS3MOD_AT(ps3mod_info, product, 32);
PS3MOD_AT(ps3mod_info, description, 40);
PS3MOD_AT(ps3mod_info, exe_id, 48);
PS3MOD_AT(ps3mod_info, reserved_56, 56);
PS3MOD_AT(ps3mod_info, hooks, 64);
PS3MOD_AT(ps3mod_info, hook_count, 72);
PS3MOD_AT(ps3mod_info, reserved_76, 76);

PS3MOD_CHECK(sizeof(ps3mod_call) == 168);
PS3MOD_AT(ps3mod_call, descriptor, 4);
PS3MOD_AT(ps3mod_call, entry, 8);
PS3MOD_AT(ps3mod_call, toc, 12);
PS3MOD_AT(ps3mod_call, int_count, 16);
PS3MOD_AT(ps3mod_call, float_count, 20);
PS3MOD_AT(ps3mod_call, ints, 24);
PS3MOD_AT(ps3mod_call, floats, 88);
PS3MOD_AT(ps3mod_call, r3, 152);
PS3MOD_AT(ps3mod_call, r4, 160);

PS3MOD_CHECK(sizeof(ps3mod_display_info) == 64);
PS3MOD_AT(ps3mod_display_info, window_width, 8);
PS3MOD_AT(ps3mod_display_info, window_height, 12);
PS3MOD_AT(ps3mod_display_info, frame_width, 16);
PS3MOD_AT(ps3mod_display_info, frame_height, 20);
PS3MOD_AT(ps3mod_display_info, render_width, 24);
PS3MOD_AT(ps3mod_display_info, render_height, 28);
PS3MOD_AT(ps3mod_display_info, frames_presented, 40);
PS3MOD_AT(ps3mod_display_info, vblanks, 48);
PS3MOD_AT(ps3mod_display_info, refresh_hz, 56);

PS3MOD_CHECK(sizeof(ps3mod_event) == 96);
PS3MOD_AT(ps3mod_event, count, 8);
PS3MOD_AT(ps3mod_event, display, 16);
PS3MOD_CHECK(offsetof(ps3mod_event, display) + offsetof(ps3mod_display_info, frames_presented) == 56);
PS3MOD_AT(ps3mod_event, shot_result, 80);
PS3MOD_AT(ps3mod_event, shot_path, 88);

PS3MOD_CHECK(sizeof(ps3mod_pacing) == 32);
PS3MOD_AT(ps3mod_pacing, vblank_rate, 8);
PS3MOD_AT(ps3mod_pacing, flip_rate, 16);
PS3MOD_AT(ps3mod_pacing, vsync, 24);
PS3MOD_AT(ps3mod_pacing, latency, 28);

PS3MOD_CHECK(sizeof(ps3mod_rescan) == 56);
PS3MOD_AT(ps3mod_rescan, files, 4);
PS3MOD_AT(ps3mod_rescan, textures_changed, 32);
PS3MOD_AT(ps3mod_rescan, ms, 48);

PS3MOD_CHECK(sizeof(ps3mod_line) == 24);
PS3MOD_AT(ps3mod_line, colour, 16);
PS3MOD_AT(ps3mod_line, width, 20);

PS3MOD_CHECK(sizeof(ps3mod_binding) == 8);
PS3MOD_CHECK(sizeof(ps3mod_input) == 216);
PS3MOD_AT(ps3mod_input, device, 4);
PS3MOD_AT(ps3mod_input, device_serial, 8);
PS3MOD_AT(ps3mod_input, keyboard_play, 12);
PS3MOD_AT(ps3mod_input, bindings, 24);

PS3MOD_CHECK(sizeof(ps3mod_service_header) == 8);

PS3MOD_AT(ps3mod_host, exe_id, 24);
PS3MOD_AT(ps3mod_host, plugin_path, 48);
PS3MOD_AT(ps3mod_host, ini_path, 56);
PS3MOD_AT(ps3mod_host, mods_root, 64);
PS3MOD_AT(ps3mod_host, log, 80);
PS3MOD_AT(ps3mod_host, read_u8, 88);
PS3MOD_AT(ps3mod_host, read_u16, 96);
PS3MOD_AT(ps3mod_host, read_u32, 104);
PS3MOD_AT(ps3mod_host, read_f32, 120);
PS3MOD_AT(ps3mod_host, read_f64, 128);
PS3MOD_AT(ps3mod_host, write_u8, 136);
PS3MOD_AT(ps3mod_host, write_u16, 144);
PS3MOD_AT(ps3mod_host, write_u32, 152);
PS3MOD_AT(ps3mod_host, write_u64, 160);
PS3MOD_AT(ps3mod_host, write_f32, 168);
PS3MOD_AT(ps3mod_host, read_bytes, 184);
PS3MOD_AT(ps3mod_host, write_bytes, 192);
PS3MOD_AT(ps3mod_host, guest_ptr, 200);
PS3MOD_AT(ps3mod_host, hook_register, 216);
PS3MOD_AT(ps3mod_host, call_through, 224);
PS3MOD_AT(ps3mod_host, is_hookable, 232);
PS3MOD_AT(ps3mod_host, guest_call, 240);
PS3MOD_AT(ps3mod_host, guest_call_ex, 248);
PS3MOD_AT(ps3mod_host, config_string, 256);
PS3MOD_AT(ps3mod_host, config_int, 264);
PS3MOD_AT(ps3mod_host, config_float, 272);
PS3MOD_AT(ps3mod_host, config_bool, 280);
PS3MOD_AT(ps3mod_host, display_info, 288);
PS3MOD_AT(ps3mod_host, event_subscribe, 296);
PS3MOD_AT(ps3mod_host, set_pacing, 312);
PS3MOD_AT(ps3mod_host, hook_register_handle, 320);
PS3MOD_AT(ps3mod_host, hook_enable, 328);
PS3MOD_AT(ps3mod_host, guest_alloc, 336);
PS3MOD_AT(ps3mod_host, guest_free, 344);
PS3MOD_AT(ps3mod_host, service_register, 352);
PS3MOD_AT(ps3mod_host, service_lookup, 360);
PS3MOD_AT(ps3mod_host, mods_rescan, 368);
PS3MOD_AT(ps3mod_host, screenshot, 376);
PS3MOD_AT(ps3mod_host, debug_lines, 384);
PS3MOD_AT(ps3mod_host, input_state, 392);
PS3MOD_AT(ps3mod_host, key_name, 400);
PS3MOD_AT(ps3mod_host, key_label, 408);
PS3MOD_AT(ps3mod_host, texture_redirect, 416);
PS3MOD_CHECK(sizeof(ps3mod_host) == PS3MOD_HOST_SIZE_1_3);
PS3MOD_CHECK(offsetof(ps3mod_host, set_pacing) == PS3MOD_HOST_SIZE_1_0);
PS3MOD_CHECK(offsetof(ps3mod_host, hook_register_handle) == PS3MOD_HOST_SIZE_1_1);
PS3MOD_CHECK(offsetof(ps3mod_host, input_state) == PS3MOD_HOST_SIZE_1_2);

#endif /* PS3MOD_H */
