/* Hook tables: how a later layer plugs into an earlier one.
 *
 * A module that needs something of a layer above it declares a record of
 * function pointers (<name>_t, one slot per need) and one installer,
 * <name>_install(const <name>_t* table). Each layer fills a table with the
 * slots it serves and installs it at set-up, before other threads run;
 * the installer copies the table's non-empty slots and keeps the slots
 * other layers installed, so several layers can serve one table. A NULL
 * table empties every slot. An empty slot means the part that would
 * serve it is not in the program, and each module documents what it does
 * then: an optional step is left out, but a slot that the configuration
 * needs (its sections or keys name the part) refuses that configuration
 * loudly, never passes for a step that succeeded.
 *
 * hooks_install below is that copy, for the installers' own use;
 * hooks_record_or_empty reads a member that holds a record of a layer's
 * operations; hook_call_void calls an optional slot that may be empty.
 * C++ only.
 */
#ifndef ZEK_BASE_HOOKS_H
#define ZEK_BASE_HOOKS_H

#ifdef __cplusplus

#include <cstdint>
#include <cstring>
#include <type_traits>

/* Copies every non-empty slot of table into installed; NULL empties
 * installed. T holds function pointers only, so every slot is one
 * pointer-sized word and an empty slot is a zero word. */
template <typename T>
void hooks_install(T& installed, const T* table)
{
    using slot_t = void (*)();
    static_assert(std::is_standard_layout_v<T> && std::is_trivially_copyable_v<T>);
    static_assert(sizeof(slot_t) == sizeof(std::uintptr_t));
    static_assert(sizeof(T) % sizeof(slot_t) == 0 && alignof(T) == alignof(slot_t),
                  "a hook table holds function pointers only");
    if (!table) {
        installed = T{};
        return;
    }
    auto* to = reinterpret_cast<unsigned char*>(&installed);
    const auto* from = reinterpret_cast<const unsigned char*>(table);
    for (std::size_t at = 0; at < sizeof(T); at += sizeof(slot_t)) {
        std::uintptr_t slot;
        std::memcpy(&slot, from + at, sizeof(slot));
        if (slot != 0)
            std::memcpy(to + at, &slot, sizeof(slot));
    }
}

/* The record a layer installed in a member of a hook table, or one with
 * every member empty when none is, so the caller tests the slot it wants
 * and never the record. */
template <typename Record>
const Record* hooks_record_or_empty(const Record* installed)
{
    static const Record none = {};
    return installed != nullptr ? installed : &none;
}

/* Calls a slot without result when it is filled. */
template <typename F, typename... A>
void hook_call_void(F hook, A... args)
{
    if (hook)
        hook(args...);
}

#endif

#endif
