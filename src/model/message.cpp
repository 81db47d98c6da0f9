/*
 * Creates and releases the protocol-neutral message and address records. Both kinds start zeroed,
 * then get the starting values that differ from zero, and their buffers are set up before a caller
 * can fill or free them.
 */
#include "model/message.h"

#include <climits>
#include <initializer_list>

#include "base/mem.h"

namespace {

// message_create and message_destroy both walk this list; a vbuf_t member missing from it would be
// neither set up nor released.
constexpr vbuf_t message_t::*kBuffers[] = {&message_t::sourceaddr, &message_t::destaddr, &message_t::message,
                                            &message_t::udh,        &message_t::keyword,  &message_t::messageid_in,
                                            &message_t::username};

}  // namespace

message_t* message_create(void)
{
    auto* m = static_cast<message_t*>(zek_calloc(1, sizeof(message_t)));
    m->concatsmsmax = m->concatsmsref = m->concatsmsseq = -1;
    m->destaddr_npi = m->destaddr_ton = m->sourceaddr_npi = m->sourceaddr_ton = -1;
    m->destport = m->sourceport = -1;
    m->vp = INT_MIN;
    xlp_oh_init(&m->oh, 4);
    for (auto member : kBuffers)
        vbuf_init0(&(m->*member));
    return m;
}

void message_destroy(message_t* message)
{
    if (message == nullptr)
        return;
    for (auto member : kBuffers)
        vbuf_freeptr(&(message->*member));
    xlp_oh_destroy(&message->oh);
    pbuf_free(message->pdus);
    // Cleared, like the pointers below, so that message_free after message_destroy does not
    // release it twice.
    message->pdus = nullptr;
    for (char** text : {&message->id, &message->receipt, &message->itemid}) {
        zek_free(*text);
        *text = nullptr;
    }
}

void message_free(message_t* message)
{
    message_destroy(message);
    zek_free(message);
}

address_t* address_create(void)
{
    auto* a = static_cast<address_t*>(zek_calloc(1, sizeof(address_t)));
    a->msgtype = -1;
    a->addrtype = 1;
    a->dlr = -1;
    vbuf_init0(&a->orig);
    vbuf_init0(&a->formatted);
    return a;
}

void address_free(address_t* address)
{
    if (address == nullptr)
        return;
    vbuf_freeptr(&address->orig);
    vbuf_freeptr(&address->formatted);
    zek_free(address);
}
