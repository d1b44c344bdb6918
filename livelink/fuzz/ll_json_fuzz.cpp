// ll_json_fuzz.cpp - libFuzzer target for the live link's JSON reader: any input
// parses or fails with a message; a parsed document dumps to text that reads
// back and dumps to the same text; the getters stay in bounds on every node.
#include "ll_json.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ll_json_doc doc{};
    int rc = ll_json_parse(&doc, (const char*)data, size);
    if (rc != 0) {
        if (!doc.error) abort();
        ll_json_free(&doc);
        return 0;
    }
    if (doc.error || doc.used < 1) abort();
    double nums[16];
    for (int32_t i = 0; i < doc.used; i++) {
        const ll_json_node* n = &doc.nodes[i];
        if (n->parent >= i || n->next >= doc.used || n->first >= doc.used) abort();
        if (n->member) (void)ll_json_get(&doc, n->parent, n->member);
        (void)ll_json_at(&doc, i, n->count);
        (void)ll_json_nums(&doc, i, nums, 16);
        (void)ll_json_str(&doc, i, nullptr);
        (void)ll_json_bool(&doc, i, 0);
    }
    ll_jw once{};
    ll_json_dump(&doc, 0, &once);
    if (once.failed || !once.buf) abort();
    ll_json_doc again{};
    if (ll_json_parse(&again, once.buf, once.len) != 0) abort();
    ll_jw twice{};
    ll_json_dump(&again, 0, &twice);
    if (twice.len != once.len || memcmp(twice.buf, once.buf, once.len) != 0) abort();
    ll_jw_free(&twice);
    ll_jw_free(&once);
    ll_json_free(&again);
    ll_json_free(&doc);
    return 0;
}
