/*
 * Creates, copies and frees the in-memory records of the stores, and keeps the hooks through which
 * they reach the routing and connector layers. A report record's texts start as separate
 * allocations, and dlr_pack_texts gathers them into one block; from then on whatever replaces or
 * frees a text must first ask whether it lies in that block. Rarely set members live in a side
 * record that the setters make on demand, while the getters answer 0 or NULL without it. The free
 * functions release memory and leave stored records and files alone.
 */
#include "store/storerecords.h"

#include <malloc.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "base/hooks.h"
#include "base/mem.h"

namespace {

// Zeroed at start, so a hook is NULL until installed; the code that calls one tests for that
// first.
storerecord_hooks_t installed = {};

void free_vbuf(vbuf_t* b)
{
    vbuf_destroy(b);
}

// Gives xlp_option_free the void* signature that a target's options list calls for its elements.
void option_release(void* p)
{
    xlp_option_free(static_cast<xlp_option_t*>(p));
}

/* The record's own texts that the packed block holds, the addresses as
 * received among them. */
std::array<char**, 12> packed_texts(dlr_t* dlr)
{
    // Pointers to the members, so that callers can rewrite them as well as read them. A text
    // missing here would be neither packed nor freed by dlr_free; adding one means enlarging the
    // arrays of 12 in text_placer_t and dlr_pack_texts too.
    return {&dlr->id,    &dlr->sourceaddr, &dlr->destaddr,  &dlr->keyword,  &dlr->keywordin, &dlr->connectorname,
            &dlr->route, &dlr->xusername,  &dlr->remoteip, &dlr->connectorout, &dlr->sourceaddrin,
            &dlr->destaddrin};
}

/* The block's size is the allocator's: nothing else lies within it. */
bool in_block(const dlr_t* dlr, const void* p)
{
    const char* c = static_cast<const char*>(p);
    return dlr->texts != nullptr && c >= dlr->texts && c < dlr->texts + malloc_usable_size(dlr->texts);
}

// A text in the block has no allocation of its own and may serve several members, so it goes when
// the block goes. The test reads dlr->texts, so this must run before that pointer is freed or
// replaced.
void release_text(const dlr_t* dlr, char* text)
{
    if (!in_block(dlr, text))
        zek_free(text);
}

/* The texts of a packed block: each distinct text once, since a
 * record's texts repeat one another (the id its client knows is mostly
 * its id, an address as received mostly the address). Made on NULL, it
 * copies nothing and only counts the room the texts take. */
class text_placer_t {
    // The next free byte of the block; NULL throughout the sizing pass.
    char* at_;
    // The distinct texts so far: the originals while sizing, the copies in the block while
    // copying. Equal texts are found in both passes alike, so the room counted is the room used.
    std::array<const char*, 12> placed_ = {};
    size_t n_ = 0;
    size_t room_ = 0;

public:
    explicit text_placer_t(char* at) : at_(at) {}
    /* The copy of text in the block, made unless an equal text is there
     * already; NULL stays NULL. */
    char* place(const char* text)
    {
        if (text == nullptr)
            return nullptr;
        for (size_t i = 0; i < n_; i++)
            if (std::strcmp(placed_[i], text) == 0)
                return const_cast<char*>(placed_[i]);
        // The terminator counts: with id "abc", keywordin "abc" and route "r" the room is 4 + 0 +
        // 2 = 6 bytes. An empty text takes one byte and so stays distinct from NULL.
        size_t n = std::strlen(text) + 1;
        room_ += n;
        if (at_ == nullptr) {
            placed_[n_++] = text;
            return nullptr;
        }
        char* copy = at_;
        std::memcpy(copy, text, n);
        at_ += n;
        placed_[n_++] = copy;
        return copy;
    }
    size_t room() const { return room_; }
};

} // namespace

void storerecord_hooks_install(const storerecord_hooks_t* hooks) { hooks_install(installed, hooks); }

const storerecord_hooks_t* storerecord_get_hooks(void) { return &installed; }

const char* storerecord_connector_name(const connector_t* connector)
{
    if (connector == nullptr || installed.connector_name == nullptr)
        return "";
    // A hook that answers NULL is treated as no name, so callers can use the result as a string
    // without a test.
    const char* name = installed.connector_name(connector);
    return name != nullptr ? name : "";
}

void dlr_free(dlr_t* dlr)
{
    if (dlr == nullptr)
        return;
    // Texts first, while the block still exists to compare them with; then the block, the side
    // record and the record itself. The record is not unlinked from the ordered lists here.
    for (char** slot : packed_texts(dlr))
        release_text(dlr, *slot);
    zek_free(dlr->texts);
    if (dlr_extra_t* extra = dlr->extra; extra != nullptr) {
        for (char* text : {extra->dlraddress, extra->dlrpid, extra->pluginarg})
            zek_free(text);
        zek_free(extra->filename);
        pbuf_free(extra->parts);
        xlp_options_free(extra->options);
        zek_free(extra);
    }
    zek_free(dlr);
}

dlr_extra_t* dlr_extra_make(dlr_t* dlr)
{
    // A zeroed side record reads the same through the getters as none at all, so making one
    // changes no visible value.
    if (dlr->extra == nullptr)
        dlr->extra = static_cast<dlr_extra_t*>(zek_calloc(1, sizeof(dlr_extra_t)));
    return dlr->extra;
}

time_t dlr_expired(const dlr_t* dlr) { return dlr->extra != nullptr ? dlr->extra->expired : 0; }

time_t dlr_donets(const dlr_t* dlr) { return dlr->extra != nullptr ? dlr->extra->donets : 0; }

void dlr_set_expired(dlr_t* dlr, time_t when)
{
    // Zero must still be written when a side record exists, or an earlier time would survive;
    // without one, zero is already what dlr_expired returns.
    if (when != 0 || dlr->extra != nullptr)
        dlr_extra_make(dlr)->expired = when;
}

void dlr_set_donets(dlr_t* dlr, time_t when)
{
    if (when != 0 || dlr->extra != nullptr)
        dlr_extra_make(dlr)->donets = when;
}

pbuf_t* dlr_parts(const dlr_t* dlr) { return dlr->extra != nullptr ? dlr->extra->parts : nullptr; }

xlp_oh_t* dlr_options(const dlr_t* dlr) { return dlr->extra != nullptr ? dlr->extra->options : nullptr; }

const char* dlr_filename(const dlr_t* dlr) { return dlr->extra != nullptr ? dlr->extra->filename : nullptr; }

void dlr_pack_texts(dlr_t* dlr)
{
    if (dlr == nullptr)
        return;
    text_placer_t sizing(nullptr);
    for (char** slot : packed_texts(dlr))
        sizing.place(*slot);
    // Zero means that all the texts are NULL, as even an empty one counts a byte. A block from an
    // earlier call then stays until a later pack or dlr_free.
    size_t size = sizing.room();
    if (size == 0)
        return;
    // A fresh block even when repacking, because the texts being copied may lie in the old one.
    char* block = static_cast<char*>(zek_malloc(size));
    text_placer_t texts(block);
    std::array<char*, 12> old = {};
    auto slots = packed_texts(dlr);
    for (size_t i = 0; i < slots.size(); i++) {
        old[i] = *slots[i];
        *slots[i] = texts.place(old[i]);
    }
    // dlr->texts still names the old block here, so its texts are skipped and those written since
    // are freed one by one. Were the new block set first, pointers into the old block would reach
    // zek_free.
    for (char* text : old)
        release_text(dlr, text);
    zek_free(dlr->texts);
    dlr->texts = block;
}

void dlr_set_text(dlr_t* dlr, char** slot, const char* text)
{
    if (dlr == nullptr || slot == nullptr)
        return;
    // Copied before the old text is released, so text may be the slot's present value.
    char* copy = text != nullptr ? xstrdup(text) : nullptr;
    release_text(dlr, *slot);
    *slot = copy;
}

void dlr_set_delay_us(dlr_t* dlr, int64_t usecs)
{
    // INT32_MIN is left out because it is the DLR_DELAY_ASIDE mark: 2147483647 stays in the
    // record, while 2147483648 and -2147483648 go to the side record. A value left there by an
    // earlier call is ignored once the word holds a real delay.
    if (usecs > INT32_MIN && usecs <= INT32_MAX) {
        dlr->delay_us = static_cast<int32_t>(usecs);
        return;
    }
    // The side record must exist before the mark is set, since dlr_delay follows dlr->extra
    // without a test when it sees the mark.
    dlr_extra_make(dlr)->delay_us = usecs;
    dlr->delay_us = DLR_DELAY_ASIDE;
}

namespace {

// The member pointers tie a text to its two numbers, and the caller must name three that belong
// together. Numbers are clamped, not wrapped: 40000 is kept as 32767.
template <char* dlr_t::*Text, int16_t dlr_t::*Ton, int16_t dlr_t::*Npi>
void set_address_in(dlr_t* dlr, const char* text, int ton, int npi)
{
    if (dlr == nullptr)
        return;
    dlr_set_text(dlr, &(dlr->*Text), text);
    dlr->*Ton = dlr_address_number(ton);
    dlr->*Npi = dlr_address_number(npi);
}

void set_extra_text(dlr_t* dlr, char* dlr_extra_t::*member, const char* text)
{
    // Clearing a text that was never set would otherwise allocate a side record for nothing.
    if (dlr == nullptr || (text == nullptr && dlr->extra == nullptr))
        return;
    /* The side record's texts never lie in the packed block. */
    dlr_set_text(dlr, &(dlr_extra_make(dlr)->*member), text);
}

}  // namespace

void dlr_set_sourceaddrin(dlr_t* dlr, const char* text, int ton, int npi)
{
    set_address_in<&dlr_t::sourceaddrin, &dlr_t::sourceaddrton, &dlr_t::sourceaddrnpi>(dlr, text, ton, npi);
}

void dlr_set_destaddrin(dlr_t* dlr, const char* text, int ton, int npi)
{
    set_address_in<&dlr_t::destaddrin, &dlr_t::destaddrton, &dlr_t::destaddrnpi>(dlr, text, ton, npi);
}

void dlr_set_dlraddress(dlr_t* dlr, const char* text) { set_extra_text(dlr, &dlr_extra_t::dlraddress, text); }

void dlr_set_dlrpid(dlr_t* dlr, const char* text) { set_extra_text(dlr, &dlr_extra_t::dlrpid, text); }

void dlr_set_pluginarg(dlr_t* dlr, const char* text) { set_extra_text(dlr, &dlr_extra_t::pluginarg, text); }

satentry_t* satentry_create(void)
{
    auto* e = static_cast<satentry_t*>(zek_calloc(1, sizeof(satentry_t)));
    // The embedded buffers need initialising; the vbuf_t* members stay NULL from zek_calloc.
    // satentry_free must list the same six.
    for (vbuf_t* b : {&e->messageid, &e->destaddr, &e->reference, &e->sat_sourceaddr, &e->sourceaddr, &e->username})
        vbuf_init0(b);
    return e;
}

void satentry_free(satentry_t* entry)
{
    if (entry == nullptr)
        return;
    // These buffers are part of the entry, so their structs go with it; the ones below are
    // allocations of their own.
    for (vbuf_t* b : {&entry->messageid, &entry->destaddr, &entry->reference, &entry->sat_sourceaddr,
                      &entry->sourceaddr, &entry->username})
        vbuf_freeptr(b);
    for (vbuf_t* b : {entry->destfullname, entry->origmessage, entry->references, entry->route,
                      entry->sourcefullname, entry->subject})
        free_vbuf(b);
    zek_free(entry->filename);
    zek_free(entry);
}

routetarget_t* routetarget_create(void)
{
    auto* t = static_cast<routetarget_t*>(zek_calloc(1, sizeof(routetarget_t)));
    t->lock = mutex_create2();
    // Connectors are borrowed and outlive the list, whereas options are released with it.
    t->outs = pbuf_create(4, 4, PBUF_NOTOWNED);
    t->options = pbuf_create(4, 4, option_release);
    vbuf_init0(&t->username);
    return t;
}

routetarget_t* routetarget_dup(const routetarget_t* target)
{
    routetarget_t* t = routetarget_create();
    if (target == nullptr)
        return t;
    for (int i = 0; i < pbuf_size(target->outs); i++)
        pbuf_append(t->outs, pbuf_getat(target->outs, i));
    vbuf_append2(&t->username, vbuf_notnull(&target->username), vbuf_length(&target->username));
    // Duplicated because each target frees its own options; sharing the pointers would free them
    // twice. The connectors above can be shared, as neither list owns them.
    for (int i = 0; i < pbuf_size(target->options); i++)
        pbuf_append(t->options, xlp_option_dup(static_cast<const xlp_option_t*>(pbuf_getat(target->options, i))));
    return t;
}

void routetarget_free(routetarget_t* target)
{
    if (target == nullptr)
        return;
    // The lock goes with the target, so nobody may still be choosing from it.
    mutex_destroy(target->lock);
    pbuf_free(target->outs);
    pbuf_free(target->options);
    url_free(target->url);
    zek_free(target->pluginarg);
    vbuf_freeptr(&target->username);
    zek_free(target);
}

void routetarget_addout_by_name(routetarget_t* target, const char* name, const char* origin)
{
    if (installed.target_addout != nullptr)
        installed.target_addout(target, name, origin);
}

kwsession_t* kwsession_create0(void)
{
    auto* s = static_cast<kwsession_t*>(zek_calloc(1, sizeof(kwsession_t)));
    vbuf_init0(&s->destaddr);
    vbuf_init0(&s->sourceaddr);
    return s;
}

void kwsession_free0(kwsession_t* session)
{
    if (session == nullptr)
        return;
    vbuf_freeptr(&session->destaddr);
    vbuf_freeptr(&session->sourceaddr);
    // NULL when no target was ever given, as kwsession_create0 leaves it.
    routetarget_free(session->target);
    zek_free(session->filename);
    zek_free(session);
}

kwentry_t* kwentry_create(void) { return static_cast<kwentry_t*>(zek_calloc(1, sizeof(kwentry_t))); }

kwentry_t* kwentry_create_with_key(const char* key)
{
    kwentry_t* e = kwentry_create();
    e->key = xstrdup(key);
    return e;
}

namespace {

// NULL stays NULL, so a clone keeps an absent text distinct from an empty one.
vbuf_t* copy_text(const vbuf_t* text)
{
    return text != nullptr ? vbuf_createbuf2(text->ptr, static_cast<int>(text->len)) : nullptr;
}

}  // namespace

kwentry_t* kwentry_clone(const kwentry_t* entry)
{
    if (entry == nullptr)
        return nullptr;
    // The clone shares no memory with the entry, so the two can be freed in either order. An entry
    // without a key takes the plain constructor, which keeps NULL away from xstrdup.
    kwentry_t* c = entry->key != nullptr ? kwentry_create_with_key(entry->key) : kwentry_create();
    std::memcpy(c->qeid_s, entry->qeid_s, sizeof c->qeid_s);
    c->kw = copy_text(entry->kw);
    c->source_out = copy_text(entry->source_out);
    c->dest_out = copy_text(entry->dest_out);
    c->kw_out = copy_text(entry->kw_out);
    c->sent_at = entry->sent_at;
    return c;
}

void kwentry_free(kwentry_t* entry)
{
    if (entry == nullptr)
        return;
    zek_free(entry->key);
    // Includes source_in and dest_in, which kwentry_clone leaves NULL but the entry still owns
    // when they are set.
    for (vbuf_t* b : {entry->kw, entry->source_out, entry->dest_out, entry->kw_out, entry->source_in, entry->dest_in})
        free_vbuf(b);
    zek_free(entry);
}
