// host_hooks_test.cpp - hook chains (wrap, replace, call sites, order, handles), their
// errors, and guest calls through descriptors and call records.
#include <string>
#include <vector>

#include "host_test_util.h"

// Registers a small native function as guest functions, hooks and calls them, and checks the
// returned r3, the order of events in g_trace and the registers the body saw in g_seen. The
// hooks_test fixture starts a host with body_add behind both FN_ADD and FN_OTHER, and hook
// callbacks reach that host through g_t. The trace grows until it is cleared, so a test with
// several calls expects the whole sequence or clears it in between. An empty trace shows that
// neither the body nor a tagged hook ran.
#define FN_ADD 0x00400000u  // r3 = r3 + r4 + ... + r10, f1 = f1 + f2
#define FN_OTHER 0x00400100u
#define SITE_A 0x00500010u
#define SITE_B 0x00500020u
#define SITE_C 0x00500030u

static std::string g_trace;  // what ran, in order
static ps3mod_ctx g_seen;    // the context the body saw last
// Hook callbacks get no host argument, so they find the table here; a test that restarts the host
// must set it again.
static ps3mod_host* g_t;

static void body_add(ps3mod_ctx* c, void* user) {
    g_trace += "body ";
    // Copied before the writes below, so it shows the registers as passed in.
    g_seen = *c;
    uint64_t s = 0;
    for (int r = 3; r <= 10; r++) s += c->gpr[r];
    c->gpr[3] = s;
    c->gpr[4] = 0xB0B;
    c->fpr[1] = c->fpr[1] + c->fpr[2];
    c->gpr[20] = 0xDEAD;  // a register the caller's copy must not see
}

struct hooks_test : host_fixture {
    ps3mod_ctx ctx;
    void SetUp() override {
        start();
        g_t = t;
        g_trace.clear();
        // FN_ADD is registered with the descriptor QB_DESC_INSERT, so guest_call can reach it that
        // way; FN_OTHER has 0 and is called by its entry address.
        ASSERT_EQ(host_function_register(FN_ADD, body_add, nullptr, QB_DESC_INSERT), 0);
        ASSERT_EQ(host_function_register(FN_OTHER, body_add, nullptr, 0), 0);
        host_ctx_init(&ctx);
    }
    uint64_t call(uint64_t a, uint64_t b, uint32_t ra = SITE_C) {
        // The body sums r3 to r10, so values left in r5 to r10 would add to the result.
        for (int r = 3; r <= 10; r++) ctx.gpr[r] = 0;
        ctx.gpr[3] = a;
        ctx.gpr[4] = b;
        return host_call(&ctx, FN_ADD, ra);
    }
};

// Hook callbacks that note their tag (user value) in the trace.
static void wrap_tagged(ps3mod_ctx* c, uint64_t hv, uint64_t user, uint32_t ra) {
    // user carries the address of a string literal, which lives as long as the program. Text
    // before and after call_through makes the nesting visible, as in a> b> body <b <a.
    g_trace += std::string((const char*)(uintptr_t)user) + "> ";
    g_t->call_through(c, hv);
    g_trace += std::string("<") + (const char*)(uintptr_t)user + " ";
}
static void replace_tagged(ps3mod_ctx* c, uint64_t hv, uint64_t user, uint32_t ra) {
    g_trace += std::string((const char*)(uintptr_t)user) + "! ";
    c->gpr[3] = 77;
}
// Leaves r3 alone, so the caller gets its own first argument back.
static void replace_nothing(ps3mod_ctx*, uint64_t, uint64_t, uint32_t) {}
static void replace_tries_body(ps3mod_ctx* c, uint64_t hv, uint64_t, uint32_t) { g_t->call_through(c, hv); }

static void wrap_doubles_r4(ps3mod_ctx* c, uint64_t hv, uint64_t user, uint32_t ra) {
    c->gpr[4] *= 2;  // the body must see this
    uint64_t r = g_t->call_through(c, hv);
    EXPECT_EQ(r, c->gpr[3]);
    c->gpr[3] += 1000;  // and the caller this
}

TEST_F(hooks_test, replace_never_runs_the_body) {
    ASSERT_EQ(t->hook_register(t, FN_ADD, replace_nothing, 0, PS3MOD_HOOK_REPLACE, nullptr, 0), 0);
    EXPECT_EQ(call(5, 6), 5u);  // r3 untouched, body skipped
    EXPECT_EQ(g_trace, "");
    host_shutdown();

    // A fresh host, so the function and the hook have to be registered again and g_t renewed.
    start();  // a replace callback that calls call_through
    g_t = t;
    ASSERT_EQ(host_function_register(FN_ADD, body_add, nullptr, 0), 0);
    ASSERT_EQ(t->hook_register(t, FN_ADD, replace_tries_body, 0, PS3MOD_HOOK_REPLACE, nullptr, 0), 0);
    call(5, 6);
    EXPECT_EQ(g_trace, "");
    EXPECT_EQ(host_log_count("call_through from a replace hook"), 1u);
}

TEST_F(hooks_test, wrap_runs_the_body_with_its_register_changes) {
    ASSERT_EQ(t->hook_register(t, FN_ADD, wrap_doubles_r4, 0, PS3MOD_HOOK_WRAP, nullptr, 0), 0);
    // r4 is doubled to 12 before the body sums 5 + 12 = 17, and 1000 is added on the way out:
    // 1017.
    EXPECT_EQ(call(5, 6), 5u + 12u + 1000u);
    EXPECT_EQ(g_seen.gpr[4], 12u);
    EXPECT_EQ(g_trace, "body ");
}

TEST_F(hooks_test, call_sites_filter_which_calls_the_hook_takes) {
    const uint32_t sites[] = {SITE_A, SITE_B};
    ASSERT_EQ(t->hook_register(t, FN_ADD, replace_tagged, (uint64_t)(uintptr_t) "R", PS3MOD_HOOK_REPLACE, sites, 2), 0);
    EXPECT_EQ(call(1, 2, SITE_A), 77u);
    EXPECT_EQ(call(1, 2, SITE_B), 77u);
    EXPECT_EQ(call(1, 2, SITE_C), 3u);  // as if there were no hook
    EXPECT_EQ(g_trace, "R! R! body ");
}

static void note_ra(ps3mod_ctx* c, uint64_t hv, uint64_t user, uint32_t ra) {
    *(uint32_t*)(uintptr_t)user = ra;
    g_t->call_through(c, hv);
}

TEST_F(hooks_test, chain_order_across_plugins_first_registered_outermost) {
    // A second table stands for another plug-in in the same host. Its hook b lands between a and
    // c, so the chain follows registration order and not the owning table.
    ps3mod_host* t2 = host_table_new("second");
    ASSERT_EQ(t->hook_register(t, FN_ADD, wrap_tagged, (uint64_t)(uintptr_t) "a", 0, nullptr, 0), 0);
    ASSERT_EQ(t2->hook_register(t2, FN_ADD, wrap_tagged, (uint64_t)(uintptr_t) "b", 0, nullptr, 0), 0);
    ASSERT_EQ(t->hook_register(t, FN_ADD, wrap_tagged, (uint64_t)(uintptr_t) "c", 0, nullptr, 0), 0);
    EXPECT_EQ(call(1, 2), 3u);
    EXPECT_EQ(g_trace, "a> b> c> body <c <b <a ");

    // A replace hook ends the chain: hooks registered after it and the body do not run.
    g_trace.clear();
    ASSERT_EQ(host_function_register(FN_OTHER, body_add, nullptr, 0), 0);
    ASSERT_EQ(t->hook_register(t, FN_OTHER, wrap_tagged, (uint64_t)(uintptr_t) "a", 0, nullptr, 0), 0);
    // Kind 1 is replace and 0 is wrap, as in the tests below.
    ASSERT_EQ(t2->hook_register(t2, FN_OTHER, replace_tagged, (uint64_t)(uintptr_t) "R", 1, nullptr, 0), 0);
    ASSERT_EQ(t->hook_register(t, FN_OTHER, wrap_tagged, (uint64_t)(uintptr_t) "c", 0, nullptr, 0), 0);
    // The outer wrap a still gets its second half, because the replace hook returns into it.
    EXPECT_EQ(host_call(&ctx, FN_OTHER, SITE_A), 77u);
    EXPECT_EQ(g_trace, "a> R! <a ");
}

TEST_F(hooks_test, handles_switch_hooks_off_and_on) {
    uint32_t h1 = 0, h2 = 0;
    ASSERT_EQ(t->hook_register_handle(t, FN_ADD, wrap_tagged, (uint64_t)(uintptr_t) "a", 0, nullptr, 0, &h1), 0);
    ASSERT_EQ(t->hook_register_handle(t, FN_ADD, replace_tagged, (uint64_t)(uintptr_t) "R", 1, nullptr, 0, &h2), 0);
    EXPECT_NE(h1, 0u);
    EXPECT_NE(h1, h2);
    EXPECT_EQ(call(1, 2), 77u);  // starts enabled
    t->hook_enable(t, h2, 0);
    EXPECT_EQ(call(1, 2), 3u);
    t->hook_enable(t, h1, 0);
    EXPECT_EQ(call(1, 2), 3u);
    t->hook_enable(t, h2, 1);
    EXPECT_EQ(call(1, 2), 77u);
    // One group per call: both hooks on gives a> R! <a, without h2 a> body <a, without both body,
    // and with h2 alone R!.
    EXPECT_EQ(g_trace, "a> R! <a a> body <a body R! ");
    t->hook_enable(t, 999, 0);
    EXPECT_EQ(host_log_count("unknown handle 999"), 1u);
}

TEST_F(hooks_test, registration_errors_have_distinct_codes) {
    const uint32_t five[] = {1, 2, 3, 4, 5};
    struct err_case {
        ps3mod_host* host;
        uint32_t entry;
        ps3mod_hook_fn fn;
        int32_t kind;
        const uint32_t* sites;
        uint32_t count;
        int32_t rc;
    } cases[] = {
        {t, 0x00400004, replace_nothing, 0, nullptr, 0, HOST_HOOK_ERR_ENTRY},
        {t, FN_ADD, replace_nothing, 0, five, 5, HOST_HOOK_ERR_SITES},
        {t, FN_ADD, replace_nothing, 0, nullptr, 1, HOST_HOOK_ERR_SITES},
        {t, FN_ADD, nullptr, 0, nullptr, 0, HOST_HOOK_ERR_FN},
        {t, FN_ADD, replace_nothing, 2, nullptr, 0, HOST_HOOK_ERR_KIND},
        {nullptr, FN_ADD, replace_nothing, 0, nullptr, 0, HOST_HOOK_ERR_HOST},
    };
    for (const err_case& c : cases) {
        // Neither 0 nor a handle the test expects, so the check below proves that a failed
        // registration writes 0 to it.
        uint32_t handle = 55;
        EXPECT_EQ(t->hook_register(c.host, c.entry, c.fn, 0, c.kind, c.sites, c.count), c.rc);
        EXPECT_EQ(t->hook_register_handle(c.host, c.entry, c.fn, 0, c.kind, c.sites, c.count, &handle), c.rc);
        EXPECT_EQ(handle, 0u);
    }
    EXPECT_EQ(call(1, 2), 3u);  // nothing was installed
    EXPECT_TRUE(t->is_hookable(FN_ADD));
    EXPECT_FALSE(t->is_hookable(FN_ADD + 4));
    EXPECT_FALSE(t->is_hookable(0));
}

// Makes its own host, because the fixture's one has hooks on, and so must also shut it down
// itself.
TEST(hooks_disabled, a_host_without_hooks_refuses_registration) {
    host_options o;
    o.quiet = true;
    o.hooks_enabled = 0;
    ASSERT_EQ(host_create(&o), HOST_OK);
    ps3mod_host* t = host_table_new("nohooks");
    EXPECT_EQ(t->hooks_enabled, 0u);
    EXPECT_EQ(t->hook_register(t, GAME_FN_GAME_FRAME, replace_nothing, 0, 0, nullptr, 0), HOST_HOOK_ERR_DISABLED);
    host_shutdown();
}

TEST_F(hooks_test, guest_call_uses_the_descriptor_and_a_copy_of_the_context) {
    ctx.gpr[13] = 0x10008000;
    ctx.gpr[20] = 20;
    // Cleared so that the TOC seen by the body can only come from the descriptor.
    ctx.gpr[2] = 0;
    const uint64_t args[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(t->guest_call(&ctx, QB_DESC_INSERT, 8, args), 36u);
    EXPECT_EQ(g_seen.gpr[2], PS3MOD_GAME_TOC);  // from the descriptor
    EXPECT_EQ(g_seen.gpr[1], ctx.gpr[1]);       // carried over
    EXPECT_EQ(g_seen.gpr[13], 0x10008000u);
    EXPECT_EQ(g_seen.gpr[10], 8u);
    EXPECT_EQ(ctx.gpr[3], 36u);   // results come back
    EXPECT_EQ(ctx.gpr[20], 20u);  // the callee's other registers do not
    // Only r3 and r4 are set now. The sum is 3 because the arguments 3 to 8 of the earlier call
    // never reached ctx; otherwise they would be added again.
    EXPECT_EQ(t->guest_call(&ctx, QB_DESC_INSERT, 2, args), 3u);

    // Refused: no context, more than 8 arguments, an unmapped or unknown descriptor.
    g_trace.clear();
    EXPECT_EQ(t->guest_call(nullptr, QB_DESC_INSERT, 2, args), 0u);
    EXPECT_EQ(host_log_count("without a game-thread context"), 1u);
    const uint64_t nine[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(t->guest_call(&ctx, QB_DESC_INSERT, 9, nine), 0u);
    EXPECT_EQ(t->guest_call(&ctx, 0x50000000, 1, args), 0u);
    gm_write_u32(0x10002000, 0x00400008);  // a descriptor of no known function
    EXPECT_EQ(t->guest_call(&ctx, 0x10002000, 1, args), 0u);
    EXPECT_EQ(t->guest_call(&ctx, 0x10002000, 1, args), 0u);  // a per-frame call logs once
    EXPECT_EQ(host_log_count("descriptor 0x10002000): not a known function"), 1u);
    EXPECT_EQ(g_trace, "");
}

TEST_F(hooks_test, guest_call_ex_with_descriptor_or_entry_and_float_args) {
    ps3mod_call c;
    memset(&c, 0, sizeof c);
    c.size = sizeof c;
    c.descriptor = QB_DESC_INSERT;
    c.int_count = 2;
    c.ints[0] = 40;
    c.ints[1] = 2;
    c.float_count = 2;
    c.floats[0] = 1.25;
    c.floats[1] = 2.5;
    ASSERT_EQ(t->guest_call_ex(&ctx, &c), 0);
    EXPECT_EQ(c.r3, 42u);
    EXPECT_EQ(c.r4, 0xB0Bu);
    EXPECT_EQ(ctx.fpr[1], 3.75);  // f1 back in the caller's context
    EXPECT_EQ(g_seen.fpr[2], 2.5);

    ps3mod_call e = c;  // explicit entry and TOC
    // A nonzero descriptor takes precedence over entry, so it has to be 0 for the explicit address
    // and TOC to count.
    e.descriptor = 0;
    e.entry = FN_ADD;
    e.toc = 0x00C00000;
    e.int_count = 1;
    e.float_count = 0;
    ctx.gpr[4] = 0;  // r4 is no argument now: the caller's value stays
    ASSERT_EQ(t->guest_call_ex(&ctx, &e), 0);
    EXPECT_EQ(e.r3, 40u);
    EXPECT_EQ(g_seen.gpr[2], 0x00C00000u);
    EXPECT_EQ(g_seen.gpr[4], 0u);
}

TEST_F(hooks_test, guest_call_ex_refuses_bad_records) {
    ps3mod_call good;
    memset(&good, 0, sizeof good);
    good.size = sizeof good;
    good.entry = FN_ADD;
    good.toc = PS3MOD_GAME_TOC;
    struct bad_case {
        const char* what;
        void (*edit)(ps3mod_call*);
        int32_t rc;
    } cases[] = {
        {"size", [](ps3mod_call* c) { c->size = 160; }, HOST_CALL_ERR_RECORD},
        {"ints", [](ps3mod_call* c) { c->int_count = 9; }, HOST_CALL_ERR_ARGS},
        {"floats", [](ps3mod_call* c) { c->float_count = 9; }, HOST_CALL_ERR_ARGS},
        {"no entry", [](ps3mod_call* c) { c->entry = 0; }, HOST_CALL_ERR_ENTRY},
        {"unknown entry", [](ps3mod_call* c) { c->entry = 0x00400008; }, HOST_CALL_ERR_ENTRY},
        {"unmapped descriptor", [](ps3mod_call* c) { c->descriptor = 0x60000000; }, HOST_CALL_ERR_ENTRY},
    };
    for (const bad_case& b : cases) {
        // A fresh copy per case, so edits do not add up and good stays valid for the last call. In
        // the unmapped descriptor case the entry is still FN_ADD, which shows that the host does
        // not fall back to it.
        ps3mod_call c = good;
        b.edit(&c);
        EXPECT_EQ(t->guest_call_ex(&ctx, &c), b.rc) << b.what;
    }
    EXPECT_EQ(t->guest_call_ex(&ctx, nullptr), HOST_CALL_ERR_RECORD);
    EXPECT_EQ(t->guest_call_ex(nullptr, &good), HOST_CALL_ERR_CTX);
    EXPECT_EQ(g_trace, "");
    ASSERT_EQ(t->guest_call_ex(&ctx, &good), 0);
    EXPECT_EQ(g_trace, "body ");
}

static void frame_calls_add(ps3mod_ctx* c, uint64_t hv, uint64_t, uint32_t) {
    const uint64_t args[2] = {20, 22};
    // The result goes to r30 because body_add, which call_through runs next, overwrites r3 and r4
    // but not r30.
    c->gpr[30] = g_t->guest_call(c, QB_DESC_INSERT, 2, args);
    g_t->call_through(c, hv);
}

TEST_F(hooks_test, guest_calls_from_a_hook_run_through_the_callee_hooks) {
    uint32_t seen = 0;
    const uint32_t game_site[] = {SITE_A};
    // Takes calls from all sites and stores the return address, which for a guest_call is
    // HOST_RA_PLUGIN. That is not SITE_A, so the next hook does not apply and the body's 20 + 22 =
    // 42 comes through.
    ASSERT_EQ(t->hook_register(t, FN_ADD, note_ra, (uint64_t)(uintptr_t)&seen, 0, nullptr, 0), 0);
    ASSERT_EQ(t->hook_register(t, FN_ADD, replace_tagged, (uint64_t)(uintptr_t) "R", 1, game_site, 1), 0);
    ASSERT_EQ(t->hook_register(t, FN_OTHER, frame_calls_add, 0, 0, nullptr, 0), 0);
    host_call(&ctx, FN_OTHER, SITE_B);
    EXPECT_EQ(seen, (uint32_t)HOST_RA_PLUGIN);
    EXPECT_EQ(ctx.gpr[30], 42u);  // the site-filtered replace hook passed it by
    EXPECT_EQ(g_trace, "body body ");
}

TEST_F(hooks_test, call_through_with_a_foreign_value_is_refused) {
    ctx.gpr[3] = 9;
    // Only a hook value handed to a callback is accepted; this one is logged and r3 comes back
    // unchanged, here 9.
    EXPECT_EQ(t->call_through(&ctx, 12345), 9u);
    EXPECT_EQ(host_log_count("not a live hook"), 1u);
    // Without a context, or for an unknown entry, the result is 0 and not the 9 in r3.
    EXPECT_EQ(host_call(nullptr, FN_ADD, SITE_A), 0u);
    EXPECT_EQ(host_call(&ctx, 0x00400008, SITE_A), 0u);
    EXPECT_EQ(g_trace, "");
}
