// host_hooks.cpp - guest function stand-ins, hook chains, call_through and guest calls.
// Readers (every call) take the published function map and hook chain without a lock;
// writers copy, change and publish under g_host.fns.lock.
#include <cstring>

#include "host_internal.h"

// One taken hook on the calling thread's stack; the hook value handed to the callback is its
// address, and call_through accepts only values of frames live on its own thread.
struct call_frame {
    host_function* fn;
    // The chain as it was when the call began; a hook registered during the call does not join it.
    const host_chain* chain;
    uint32_t next;  // chain index call_through continues at
    uint32_t return_address;
    int32_t kind;
    // The next outer hook on this thread, or NULL; nested hook calls form a list this way.
    call_frame* prev;
};

// The innermost hook now running on this thread, NULL when there is none.
static thread_local call_frame* t_frame;

// True the first time a call of this address is refused: later refusals are not logged, so
// a per-frame call of a function the simulated game lacks logs one line, not one a frame.
static bool first_refusal(uint32_t addr) {
    std::lock_guard<std::mutex> g(g_host.fns.lock);
    // The set is shared by all threads and by the three call paths; host_hooks_reset empties it,
    // after which a refusal is logged again.
    return g_host.fns.refused.insert(addr).second;
}

static host_function* find_function(uint32_t entry) {
    // Pairs with the release store in host_function_register, so a reader that sees a new map also
    // sees its contents.
    const host_fn_map* m = g_host.fns.map.load(std::memory_order_acquire);
    return m ? m->find(entry) : NULL;
}

bool host_function_known(uint32_t entry) { return find_function(entry) != NULL; }

// Counts enabled hooks only, whether or not they are limited to call sites.
int host_hooks_on(uint32_t entry) {
    std::lock_guard<std::mutex> g(g_host.fns.lock);
    int n = 0;
    for (auto& h : g_host.fns.hooks) n += h->entry == entry && h->enabled.load();
    return n;
}

static bool site_matches(const host_hook* h, uint32_t ra) {
    // A hook without sites takes calls from everywhere.
    if (!h->site_count) return true;
    for (uint32_t i = 0; i < h->site_count; i++)
        if (h->sites[i] == ra) return true;
    return false;
}

// Runs the chain from index i: the first enabled hook that takes this call, else the body.
static void run_from(ps3mod_ctx* ctx, host_function* f, const host_chain* c, uint32_t i, uint32_t ra) {
    if (c) {
        for (uint32_t n = (uint32_t)c->hooks.size(); i < n; i++) {
            host_hook* h = c->hooks[i];
            // A skipped hook is passed over as if it were not in the chain.
            if (!h->enabled.load(std::memory_order_relaxed) || !site_matches(h, ra)) continue;
            // With hooks A, B, C and B disabled, A runs with next = 1. Its call_through starts at
            // 1, skips B and runs C with next = 3; a call_through from C then finds the chain at
            // its end and runs the body.
            call_frame fr{f, c, i + 1, ra, h->kind, t_frame};
            t_frame = &fr;
            h->fn(ctx, (uint64_t)(uintptr_t)&fr, h->user, ra);
            t_frame = fr.prev;
            // The later hooks and the body run only if the callback asks for them through
            // call_through.
            return;
        }
    }
    host_native_fn body = f->fn.load(std::memory_order_acquire);
    if (body) body(ctx, f->user.load(std::memory_order_relaxed));
}

// Entry point for a call by address. The result is r3 as the hooks or the body leave it; a refused
// call returns 0 and leaves the context as it was.
uint64_t host_call(ps3mod_ctx* ctx, uint32_t entry, uint32_t return_address) {
    if (!ctx) {
        host_logf(PS3MOD_LOG_ERROR, "call of 0x%08X without a context (ignored)", entry);
        return 0;
    }
    host_function* f = find_function(entry);
    if (!f) {
        if (first_refusal(entry))
            host_logf(PS3MOD_LOG_ERROR,
                      "call of 0x%08X, which is not a known guest function (ignored; not logged again)", entry);
        return 0;
    }
    run_from(ctx, f, f->chain.load(std::memory_order_acquire), 0, return_address);
    return ctx->gpr[3];
}

// Continues the call from within a wrap hook. The frame is not changed, so a callback that calls
// this twice runs the rest of the chain twice.
uint64_t slot_call_through(ps3mod_ctx* ctx, uint64_t hook_value) {
    // The value is only compared with the addresses of live frames and not followed as a pointer.
    // The search goes outwards, so an inner hook may also continue an outer one.
    call_frame* fr = t_frame;
    while (fr && (uint64_t)(uintptr_t)fr != hook_value) fr = fr->prev;
    if (!fr) {
        host_logf(PS3MOD_LOG_ERROR, "call_through with a hook value that is not a live hook of this thread (ignored)");
        return ctx ? ctx->gpr[3] : 0;
    }
    if (!ctx) {
        host_logf(PS3MOD_LOG_ERROR, "call_through of 0x%08X without a context (ignored)", fr->fn->entry);
        return 0;
    }
    if (fr->kind == PS3MOD_HOOK_REPLACE) {
        host_logf(PS3MOD_LOG_ERROR, "call_through from a replace hook of 0x%08X (the body does not run)",
                  fr->fn->entry);
        return ctx->gpr[3];
    }
    // Passes on the original return address, so that later hooks limited to call sites still see
    // the real caller.
    run_from(ctx, fr->fn, fr->chain, fr->next, fr->return_address);
    return ctx->gpr[3];
}

int32_t slot_is_hookable(uint32_t addr) { return find_function(addr) != NULL; }

// ---- registration ---------------------------------------------------------------------

int host_function_register(uint32_t entry, host_native_fn fn, void* user, uint32_t descriptor) {
    if (!entry || !fn || !g_host.exists) return HOST_ERR_OPTIONS;
    // Tested before anything changes, so a refused descriptor leaves no half-registered function.
    if (descriptor && !gm_mapped(descriptor, 8)) return HOST_ERR_OPTIONS;
    std::lock_guard<std::mutex> g(g_host.fns.lock);
    const host_fn_map* cur = g_host.fns.map.load(std::memory_order_acquire);
    if (host_function* known = cur->find(entry)) {
        // The user value goes first and the body is released after it, so a thread that picks up
        // the new body does not pair it with the old user value.
        known->user.store(user, std::memory_order_relaxed);
        known->fn.store(fn, std::memory_order_release);
    } else {
        auto f = std::make_unique<host_function>();
        f->entry = entry;
        f->fn.store(fn);
        f->user.store(user);
        f->chain.store(NULL);
        // Readers hold no lock, so the published map is never edited: a copy takes the new entry
        // and then replaces it.
        auto next = std::make_unique<host_fn_map>(*cur);
        next->put(entry, f.get());
        g_host.fns.functions.push_back(std::move(f));
        g_host.fns.map.store(next.get(), std::memory_order_release);
        g_host.fns.maps.push_back(std::move(next));  // older maps stay valid for readers
    }
    if (descriptor) {
        gm_write_u32(descriptor, entry);
        gm_write_u32(descriptor + 4, PS3MOD_GAME_TOC);
    }
    return HOST_OK;
}

// Hands out the next 8 bytes of the pool, entry first and toc after it. Descriptors are not given
// back one by one; host_hooks_reset restarts the pool. 0 means that the pool is full.
uint32_t host_descriptor_new(uint32_t entry, uint32_t toc) {
    std::lock_guard<std::mutex> g(g_host.fns.lock);
    if (g_host.fns.desc_next + 8 > HOST_CODE_END) return 0;
    uint32_t d = g_host.fns.desc_next;
    g_host.fns.desc_next += 8;
    gm_write_u32(d, entry);
    gm_write_u32(d + 4, toc);
    return d;
}

int32_t slot_hook_register_handle(ps3mod_host* host, uint32_t entry, ps3mod_hook_fn fn, uint64_t user, int32_t kind,
                                  const uint32_t* sites, uint32_t site_count, uint32_t* handle) {
    // Cleared before the checks, so a caller sees 0 after every refusal.
    if (handle) *handle = 0;
    host_plugin* p = host_plugin_of(host);
    int32_t rc = HOST_HOOK_OK;
    host_function* f = NULL;
    if (!p) rc = HOST_HOOK_ERR_HOST;
    else if (!g_host.opt.hooks_enabled) rc = HOST_HOOK_ERR_DISABLED;
    else if (!fn) rc = HOST_HOOK_ERR_FN;
    else if (kind != PS3MOD_HOOK_WRAP && kind != PS3MOD_HOOK_REPLACE) rc = HOST_HOOK_ERR_KIND;
    else if (site_count > PS3MOD_MAX_CALL_SITES || (site_count && !sites)) rc = HOST_HOOK_ERR_SITES;
    else if (!(f = find_function(entry))) rc = HOST_HOOK_ERR_ENTRY;
    if (rc != HOST_HOOK_OK) {
        host_logf(PS3MOD_LOG_WARN, "%s: hook on 0x%08X refused (code %d)", p ? p->stem.c_str() : "?", entry, rc);
        return rc;
    }

    std::lock_guard<std::mutex> g(g_host.fns.lock);
    auto h = std::make_unique<host_hook>();
    // Handles are the position plus one, so 0 stays free for "none". This holds because hooks are
    // not removed singly, only all together in host_hooks_reset.
    h->handle = (uint32_t)g_host.fns.hooks.size() + 1;
    h->entry = entry;
    h->fn = fn;
    h->user = user;
    h->kind = kind;
    h->site_count = site_count;
    // Copied, so the caller's array is not needed after the return; the limit on site_count was
    // checked above.
    for (uint32_t i = 0; i < site_count; i++) h->sites[i] = sites[i];
    h->enabled.store(true);
    h->owner = p;
    auto c = std::make_unique<host_chain>();
    if (const host_chain* old = f->chain.load(std::memory_order_acquire)) c->hooks = old->hooks;
    // New hooks go to the end, so the first one registered is the outermost.
    c->hooks.push_back(h.get());
    // From here new calls see the hook, so it has to be complete by now; calls already under way
    // finish on the old chain.
    f->chain.store(c.get(), std::memory_order_release);
    g_host.fns.chains.push_back(std::move(c));  // older chains stay valid for running calls
    if (handle) *handle = h->handle;
    g_host.fns.hooks.push_back(std::move(h));
    return HOST_HOOK_OK;
}

// The form without a handle: the hook cannot be switched through slot_hook_enable by a caller that
// does not know its number.
int32_t slot_hook_register(ps3mod_host* host, uint32_t entry, ps3mod_hook_fn fn, uint64_t user, int32_t kind,
                           const uint32_t* sites, uint32_t site_count) {
    return slot_hook_register_handle(host, entry, fn, user, kind, sites, site_count, NULL);
}

void slot_hook_enable(ps3mod_host* host, uint32_t handle, int32_t on) {
    std::unique_lock<std::mutex> g(g_host.fns.lock);
    if (handle == 0 || handle > g_host.fns.hooks.size()) {
        // Released first so that writing the log line does not hold up registrations.
        g.unlock();
        host_logf(PS3MOD_LOG_WARN, "hook_enable of unknown handle %u (ignored)", handle);
        return;
    }
    // Handle 3 is the hook at index 2. Chains stay as they are, since run_from reads the flag on
    // each call.
    g_host.fns.hooks[handle - 1]->enabled.store(on != 0);
}

void host_hooks_disable_owner(host_plugin* p) {
    std::lock_guard<std::mutex> g(g_host.fns.lock);
    for (auto& h : g_host.fns.hooks)
        if (h->owner == p) h->enabled.store(false);
}

// Frees the maps, functions, chains and hooks that calls read without a lock, so no guest call may
// be running. host_shutdown stops the loop's threads before it gets here.
void host_hooks_reset() {
    std::lock_guard<std::mutex> g(g_host.fns.lock);
    g_host.fns.map.store(NULL);
    g_host.fns.maps.clear();
    g_host.fns.functions.clear();
    g_host.fns.chains.clear();
    g_host.fns.hooks.clear();
    g_host.fns.refused.clear();
    // An empty map rather than NULL, because host_function_register copies the current one without
    // a test.
    auto empty = std::make_unique<host_fn_map>();
    g_host.fns.map.store(empty.get());
    g_host.fns.maps.push_back(std::move(empty));
    g_host.fns.desc_next = HOST_DESC_POOL;
}

// ---- guest calls ----------------------------------------------------------------------

// Runs entry on a copy of the caller's context with r2 = toc; hands r3, r4 and f1 back.
static uint64_t call_on_copy(ps3mod_ctx* ctx, host_function* f, uint32_t toc, const uint64_t* ints, uint32_t n_int,
                             const double* floats, uint32_t n_float, uint64_t* r4_out) {
    ps3mod_ctx callee;
    memcpy(&callee, ctx, sizeof callee);
    callee.gpr[2] = toc;
    // Eight integers fill r3 to r10, and eight floats f1 to f8. Registers without an argument keep
    // the caller's values.
    for (uint32_t i = 0; i < n_int; i++) callee.gpr[3 + i] = ints[i];
    for (uint32_t i = 0; i < n_float; i++) callee.fpr[1 + i] = floats[i];
    // Hooks apply to plug-in calls too, but one limited to call sites takes part only if
    // HOST_RA_PLUGIN is among its sites.
    run_from(&callee, f, f->chain.load(std::memory_order_acquire), 0, HOST_RA_PLUGIN);
    ctx->gpr[3] = callee.gpr[3];
    ctx->gpr[4] = callee.gpr[4];
    ctx->fpr[1] = callee.fpr[1];
    if (r4_out) *r4_out = callee.gpr[4];
    return callee.gpr[3];
}

// Calls through a descriptor with integer arguments. A refusal returns 0, which a function may
// also return; slot_guest_call_ex reports the two apart.
uint64_t slot_guest_call(ps3mod_ctx* ctx, uint32_t descriptor, uint32_t argc, const uint64_t* args) {
    if (!ctx) {
        host_logf(PS3MOD_LOG_ERROR, "guest call 0x%08X without a game-thread context (ignored)", descriptor);
        return 0;
    }
    if (argc > 8 || (argc && !args)) {
        host_logf(PS3MOD_LOG_ERROR, "guest call 0x%08X with %u arguments (at most 8; ignored)", descriptor, argc);
        return 0;
    }
    // Both words have to be mapped before they are read.
    if (!gm_mapped(descriptor, 8)) {
        host_logf(PS3MOD_LOG_ERROR, "guest call through unmapped descriptor 0x%08X (ignored)", descriptor);
        return 0;
    }
    uint32_t entry = gm_read_u32(descriptor), toc = gm_read_u32(descriptor + 4);
    host_function* f = find_function(entry);
    if (!f) {
        // Remembers the descriptor rather than the entry, so two descriptors of the same unknown
        // function log one line each.
        if (first_refusal(descriptor))
            host_logf(PS3MOD_LOG_ERROR,
                      "guest call of 0x%08X (descriptor 0x%08X): not a known function (ignored; not logged again)",
                      entry, descriptor);
        return 0;
    }
    return call_on_copy(ctx, f, toc, args, argc, NULL, 0, NULL);
}

// Takes floats as well and returns a status, with the results in r3 and r4 of the record. Those
// two fields are written only when the call is made.
int32_t slot_guest_call_ex(ps3mod_ctx* ctx, ps3mod_call* call) {
    // The size has to match exactly, which refuses a record laid out for another form of the
    // structure.
    if (!call || call->size != sizeof(ps3mod_call)) {
        host_logf(PS3MOD_LOG_ERROR, "guest_call_ex with a bad call record (ignored)");
        return HOST_CALL_ERR_RECORD;
    }
    if (call->int_count > 8 || call->float_count > 8) {
        host_logf(PS3MOD_LOG_ERROR, "guest_call_ex with %u int and %u float arguments (at most 8 each; ignored)",
                  call->int_count, call->float_count);
        return HOST_CALL_ERR_ARGS;
    }
    uint32_t entry = call->entry, toc = call->toc;
    // A descriptor takes precedence: its two words replace the entry and toc given in the record.
    if (call->descriptor) {
        if (!gm_mapped(call->descriptor, 8)) {
            host_logf(PS3MOD_LOG_ERROR, "guest_call_ex through unmapped descriptor 0x%08X (ignored)", call->descriptor);
            return HOST_CALL_ERR_ENTRY;
        }
        entry = gm_read_u32(call->descriptor);
        toc = gm_read_u32(call->descriptor + 4);
    }
    if (!ctx) {
        host_logf(PS3MOD_LOG_ERROR, "guest call 0x%08X without a game-thread context (ignored)", entry);
        return HOST_CALL_ERR_CTX;
    }
    // An entry of 0 is refused without a lookup.
    host_function* f = entry ? find_function(entry) : NULL;
    if (!f) {
        if (first_refusal(call->descriptor ? call->descriptor : entry))
            host_logf(PS3MOD_LOG_ERROR, "guest_call_ex of 0x%08X: not a known function (ignored; not logged again)",
                      entry);
        return HOST_CALL_ERR_ENTRY;
    }
    call->r3 = call_on_copy(ctx, f, toc, call->ints, call->int_count, call->floats, call->float_count, &call->r4);
    return HOST_CALL_OK;
}
